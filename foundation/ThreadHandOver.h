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

} // namespace kestrova::handover
