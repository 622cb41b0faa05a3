#pragma once

// Qt's event queues and thread pools hand work between threads through
// futexes that ThreadSanitizer cannot see, so work passed through them looks
// like a race with whatever the sender did just before. Where our code hands
// work over through them, it tells the sanitizer: the sender releases the
// hand-over, the receiver acquires it. In ordinary builds these are nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

#include <utility>

namespace kestrova::handover {

inline void release([[maybe_unused]] const void *handOver) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(handOver));
#endif
}

inline void acquire([[maybe_unused]] const void *handOver) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(handOver));
#endif
}

// A function object handed to Qt to run on another thread (invokeMethod,
// QThreadPool::start). Qt builds its own copy inside the call, after anything
// we could release beforehand, and may destroy it on either thread; so the
// copy itself releases once it is built, acquires before it runs and before
// it is destroyed, and releases again once it has run.
template <typename Function> class Handed {
public:
    explicit Handed(Function function)
        : m_function(std::move(function)) {
        release(this);
    }
    Handed(Handed &&other)
        : m_function(std::move(other.m_function)) {
        release(this);
    }
    Handed(const Handed &other)
        : m_function(other.m_function) {
        release(this);
    }
    Handed &operator=(const Handed &) = delete;
    Handed &operator=(Handed &&) = delete;
    ~Handed() { acquire(this); }

    template <typename... Arguments> decltype(auto) operator()(Arguments &&...arguments) {
        acquire(this);
        const Released released{this};
        return m_function(std::forward<Arguments>(arguments)...);
    }

private:
    struct Released {
        const void *handOver;
        ~Released() { release(handOver); }
    };

    Function m_function;
};

template <typename Function> Handed<std::decay_t<Function>> wrap(Function &&function) {
    return Handed<std::decay_t<Function>>(std::forward<Function>(function));
}

} // namespace kestrova::handover
