#pragma once

#include "foundation/Result.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace kestrova {

class Preferences;

// What the portal granted for one monitor: its PipeWire node and a
// connection to PipeWire that can see it. Each monitor gets a connection of
// its own, so each stream runs on its own loop.
struct ScreenCastGrant {
    int pipeWireFd = -1; // owned by the receiver
    std::uint32_t nodeId = 0;
    QSize size; // as the portal announced it; the stream says what it really sends
    // Where the monitor sits in the desktop, as announced; the origin when
    // the portal did not say (as for a single monitor).
    QPoint position;
};

// The handshake with the desktop's ScreenCast portal (org.freedesktop.portal
// .ScreenCast): CreateSession, SelectSources with one monitor (or, when
// asked for all, several), Start, then OpenPipeWireRemote once per monitor. Each request's answer
// arrives as the Response signal of its Request object, whose path is known from the handle token
// before the call is made. Permission is asked once: persist_mode 2 and the restore token of the
// previous session, kept in the preferences; every Start answers a new token, which replaces it.
//
// Lives on the main thread; every callback runs there.
class ScreenCastPortal : public QObject {
    Q_OBJECT
public:
    // The monitors shared, the first one first. More than one only when
    // `multiple` was asked for.
    using Granted = std::function<void(std::vector<ScreenCastGrant> grants)>;
    // Before Granted: the request failed or was refused. After: the session
    // was closed by the desktop or the portal went away. At most once.
    using Ended = std::function<void(const Failure &reason)>;

    // `multiple`: let the person share every monitor (the desktop's dialog
    // offers several); otherwise one.
    ScreenCastPortal(QDBusConnection bus, Preferences &preferences, Granted granted, Ended ended,
                     bool multiple = false, QObject *parent = nullptr);
    // Closes the session (or the pending request) if it is still open.
    ~ScreenCastPortal() override;

    void start();

    // The preference that keeps the token between sessions.
    static const QString restoreTokenKey;

    // The messages a person sees, by cause.
    static Failure refusedFailure();
    // The request ended without a yes or a no (response 2): the dialog was
    // dismissed, or the desktop could not start sharing.
    static Failure dismissedFailure();
    static Failure noPortalFailure(const QString &detail);
    static Failure noScreenCastFailure(const QString &detail);
    static Failure sessionClosedFailure();

private slots:
    void onResponse(const QDBusMessage &message);
    void onSessionClosed(const QDBusMessage &message);
    void onPortalGone();

private:
    enum class Step {
        idle,
        properties,
        createSession,
        selectSources,
        start,
        openRemote,
        running,
        ended
    };

    QDBusMessage portalCall(const QString &interface, const QString &method) const;
    // Sends `call` as a request answered through Response; `token` is its handle_token.
    void sendRequest(QDBusMessage call, const QString &token, Step step);
    void onRequestReply(QDBusPendingCallWatcher *watcher, const QString &expected);
    void onProperties(QDBusPendingCallWatcher *watcher);
    void onRemote(QDBusPendingCallWatcher *watcher);
    void selectSources();
    void startSession();
    // Asks for one PipeWire connection for m_pending's next grant; hands
    // them all over once each has one.
    void openNextRemote();
    void fail(const Failure &reason);
    void unsubscribeRequest();
    QString newToken();
    QString requestPath(const QString &token) const;

    QDBusConnection m_bus;
    Preferences &m_preferences;
    Granted m_granted;
    Ended m_ended;
    bool m_multiple = false;
    // The grants of the started session, filled with a connection each.
    std::vector<ScreenCastGrant> m_pending;
    std::size_t m_opened = 0;
    QDBusServiceWatcher *m_portalWatcher = nullptr;

    Step m_step = Step::idle;
    uint m_version = 0;
    uint m_cursorModes = 0;
    QString m_requestPath; // the Request whose Response is awaited
    QString m_sessionPath;
    int m_tokenCounter = 0;
};

} // namespace kestrova
