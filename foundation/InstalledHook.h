#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace kestrova {

// A function installed for the whole process and called from any thread:
// the points where tests stop a long operation at each of its steps, or where
// a higher layer follows up on a lower one's work. Calls run without the
// lock, on a copy, so the function may install another.
template <typename... Args> class InstalledHook {
public:
    using Function = std::function<void(Args...)>;

    void install(Function function) {
        std::lock_guard lock(m_mutex);
        m_function = std::move(function);
    }
    // Calls the installed function, if any.
    void call(Args... args) const {
        Function current;
        {
            std::lock_guard lock(m_mutex);
            current = m_function;
        }
        if (current)
            current(std::forward<Args>(args)...);
    }

private:
    mutable std::mutex m_mutex; // guards m_function; a leaf lock
    Function m_function;
};

} // namespace kestrova
