#pragma once

#include <QString>

#include <cassert>
#include <utility>
#include <variant>

namespace kestrova {

// Why something could not be done, in a sentence a person can act on
// ("The capture folder /home/ana/Screens is read-only."). `detail` carries
// what the system said (errno text, SQLite's message) for logs and
// terminals; it may be empty.
struct Failure {
    QString message;
    QString detail = {};

    // "message (detail)", or the message alone.
    QString describe() const
    {
        return detail.isEmpty() ? message : message + QStringLiteral(" (") + detail + u')';
    }
    bool operator==(const Failure &) const = default;
};

// The one way new code reports failure: a value, or the Failure that kept it
// from being made. Cheap to move; test it before taking the value.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() &
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T &value() const &
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T &&value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const Failure &failure() const
    {
        assert(!ok());
        return std::get<1>(m_state);
    }

private:
    std::variant<T, Failure> m_state;
};

// Success without a value.
struct Done {};
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Done) {}
    Result(Failure failure) : m_failure(std::move(failure)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Failure &failure() const
    {
        assert(m_failed);
        return m_failure;
    }

private:
    Failure m_failure;
    bool m_failed = false;
};

} // namespace kestrova
