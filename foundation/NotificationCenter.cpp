#include "NotificationCenter.h"

#include "MainQueue.h"

#include <vector>

namespace kestrova {

QString describeValue(const QString &value) {
    return value;
}

QString describeValue(const QUrl &value) {
    return value.toString();
}

QString describeValue(const QDateTime &value) {
    return value.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

QString describeValue(qint64 value) {
    return QString::number(value);
}

QString Notification::description() const {
    return QStringLiteral("Notification {name = %1; object = %2}").arg(name, objectDescription);
}

NotificationCenter &NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, Handler handler) {
    std::lock_guard lock(m_mutex);
    const Token token = m_nextToken++;
    m_observers.emplace(token, std::make_pair(name, std::move(handler)));
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(m_mutex);
    m_observers.erase(token);
}

void NotificationCenter::post(const Notification &notification) {
    // Handlers run without the lock so they may post or (un)register themselves.
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &[token, entry] : m_observers) {
            if (entry.first == notification.name)
                handlers.push_back(entry.second);
        }
    }
    for (const Handler &handler : handlers)
        handler(notification);
}

void NotificationCenter::postOnMain(const QString &name) {
    postOnMainImpl(Notification{name, {}, QStringLiteral("nil")});
}

void NotificationCenter::postOnMainImpl(Notification notification) {
    mainqueue::async([this, notification = std::move(notification)] { post(notification); });
}

ScopedObserver::ScopedObserver(const QString &name, NotificationCenter::Handler handler,
                               NotificationCenter &center)
    : m_center(&center)
    , m_token(center.addObserver(name, std::move(handler))) {}

ScopedObserver::ScopedObserver(ScopedObserver &&other) noexcept
    : m_center(std::exchange(other.m_center, nullptr))
    , m_token(std::exchange(other.m_token, 0)) {}

ScopedObserver &ScopedObserver::operator=(ScopedObserver &&other) noexcept {
    if (this != &other) {
        reset();
        m_center = std::exchange(other.m_center, nullptr);
        m_token = std::exchange(other.m_token, 0);
    }
    return *this;
}

ScopedObserver::~ScopedObserver() {
    reset();
}

void ScopedObserver::reset() {
    if (m_center != nullptr)
        m_center->removeObserver(m_token);
    m_center = nullptr;
    m_token = 0;
}

} // namespace kestrova
