#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova {

// Every application notification, spelled exactly as registered.
namespace notifications {
inline const QString exportRequested = QStringLiteral("Export Requested");
inline const QString startingMovieCreation = QStringLiteral("starting-movie-creation");
inline const QString progressMovieCreation = QStringLiteral("progress-movie-creation");
inline const QString urlForMovieCreated = QStringLiteral("url-for-movie-created");
inline const QString imageCreationFromUrlFailed = QStringLiteral("Image Creation From Url Failed");
inline const QString somethingWentWrong = QStringLiteral("Something went wrong");
inline const QString stopMovieExport = QStringLiteral("Stop Movie Export");
inline const QString updatedFolderLocation = QStringLiteral("updatedFolderLocation");
// Object: a QString saying how the export's movie differs from the captures
// (made smaller than a very wide desktop so players can open it).
inline const QString movieNote = QStringLiteral("movie-note");
} // namespace notifications

// Object of "Export Requested": the start of the chosen day and the folder the
// user picked, absent when the folder choice was cancelled.
using ExportRequest = std::pair<QDateTime, std::optional<QUrl>>;
// Object of "progress-movie-creation": frames handled, total frames.
using FrameProgress = std::pair<qint64, qint64>;

// Text forms of notification objects, for log lines.
QString describeValue(const QString &value);
QString describeValue(const QUrl &value);
QString describeValue(const QDateTime &value);
QString describeValue(qint64 value);
template <typename T> QString describeValue(const std::optional<T> &value) {
    return value ? QStringLiteral("Optional(%1)").arg(describeValue(*value))
                 : QStringLiteral("nil");
}
template <typename A, typename B> QString describeValue(const std::pair<A, B> &value) {
    return QStringLiteral("(%1, %2)").arg(describeValue(value.first), describeValue(value.second));
}
template <typename T>
auto describeValue(const T &value) -> decltype(value.description(), QString()) {
    return value.description();
}

struct Notification {
    QString name;
    std::any object;           // empty when the notification carries none
    QString objectDescription; // "nil" when there is no object

    bool hasObject() const { return object.has_value(); }
    // The object if it is exactly of kind T; observers test with this.
    template <typename T> const T *objectAs() const { return std::any_cast<T>(&object); }
    QString description() const;
};

// The process's in-process notification center. Delivery is synchronous, on
// the posting thread, to every observer of the name in registration order.
// Observers may be added or removed from any thread, also while a post runs;
// an observer removed during a post may still receive that one notification.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification &)>;
    using Token = std::uint64_t;

    static NotificationCenter &defaultCenter();

    Token addObserver(const QString &name, Handler handler);
    void removeObserver(Token token);

    void post(const Notification &notification);
    void post(const QString &name) { post(Notification{name, {}, QStringLiteral("nil")}); }
    template <typename T> void post(const QString &name, T object) {
        QString text = describeValue(object);
        post(Notification{name, std::any(std::move(object)), std::move(text)});
    }

    // Schedules the post on the main thread; posts scheduled from one thread
    // are delivered in the order they were scheduled.
    void postOnMain(const QString &name);
    template <typename T> void postOnMain(const QString &name, T object) {
        QString text = describeValue(object);
        postOnMainImpl(Notification{name, std::any(std::move(object)), std::move(text)});
    }

private:
    void postOnMainImpl(Notification notification);

    // Guards m_nextToken and m_observers. Handlers run without it, on a copy
    // of the observers, so a handler may add or remove observers.
    std::mutex m_mutex;
    Token m_nextToken = 1;
    std::map<Token, std::pair<QString, Handler>> m_observers;
};

// Keeps one observer registered for as long as it lives.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(const QString &name, NotificationCenter::Handler handler,
                   NotificationCenter &center = NotificationCenter::defaultCenter());
    ScopedObserver(ScopedObserver &&other) noexcept;
    ScopedObserver &operator=(ScopedObserver &&other) noexcept;
    ScopedObserver(const ScopedObserver &) = delete;
    ScopedObserver &operator=(const ScopedObserver &) = delete;
    ~ScopedObserver();

    void reset();
    bool isActive() const { return m_center != nullptr; }

private:
    NotificationCenter *m_center = nullptr;
    NotificationCenter::Token m_token = 0;
};

} // namespace kestrova
