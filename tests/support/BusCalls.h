#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTest>

namespace kestrova::test {

// Calls `message` and waits for the answer with the event loop running, so
// a service on this same thread can answer it. An unanswered call ends as an
// error after `timeoutMs`.
inline QDBusMessage callWaiting(const QDBusConnection &connection, const QDBusMessage &message,
                                int timeoutMs = 10000) {
    QDBusPendingCall pending = connection.asyncCall(message, timeoutMs);
    (void)QTest::qWaitFor([&pending] { return pending.isFinished(); }, timeoutMs + 5000);
    return pending.reply();
}

} // namespace kestrova::test
