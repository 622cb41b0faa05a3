#include "ScreenCastPortal.h"

#include "foundation/Log.h"
#include "foundation/Preferences.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint sourceTypeMonitor = 1;
constexpr uint cursorModeHidden = 1;
constexpr uint persistUntilRevoked = 2;
// The first ScreenCast version that keeps a permission between sessions.
constexpr uint persistenceVersion = 4;

constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;
constexpr uint responseEndedOtherwise = 2;

const QString installHint = QStringLiteral(
    "Install xdg-desktop-portal and the portal for your desktop (xdg-desktop-portal-gnome on "
    "GNOME, xdg-desktop-portal-kde on KDE Plasma, xdg-desktop-portal-wlr on sway and other "
    "wlroots desktops), then log out and in again.");

QString objectPathText(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>())
        return qvariant_cast<QDBusObjectPath>(value).path();
    return value.toString();
}

} // namespace

const QString ScreenCastPortal::restoreTokenKey = QStringLiteral("screenCastRestoreToken");

Failure ScreenCastPortal::refusedFailure() {
    return Failure{QStringLiteral(
        "Recording needs permission to share your screen, and it was not given, so recording is "
        "off. To see the screen-sharing dialog again, turn recording on and choose a screen to "
        "share.")};
}

Failure ScreenCastPortal::dismissedFailure() {
    return Failure{QStringLiteral(
        "The desktop ended the screen-sharing request without an answer (its dialog was closed, "
        "or it could not start sharing), so recording is off. Nothing was refused: turn "
        "recording on to try again and choose a screen to share.")};
}

Failure ScreenCastPortal::noPortalFailure(const QString &detail) {
    return Failure{QStringLiteral("Recording on this desktop needs the screen-sharing portal, "
                                  "which is not running. ") +
                       installHint,
                   detail};
}

Failure ScreenCastPortal::noScreenCastFailure(const QString &detail) {
    return Failure{QStringLiteral("This desktop's portal cannot share the screen. ") + installHint,
                   detail};
}

Failure ScreenCastPortal::sessionClosedFailure() {
    return Failure{QStringLiteral(
        "Screen sharing was stopped, so recording is off. Captures already taken are kept; turn "
        "recording on again to share the screen once more.")};
}

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, Preferences &preferences, Granted granted,
                                   Ended ended, bool multiple, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_preferences(preferences)
    , m_granted(std::move(granted))
    , m_ended(std::move(ended))
    , m_multiple(multiple) {}

ScreenCastPortal::~ScreenCastPortal() {
    // Connections opened for a grant never handed over.
    for (std::size_t i = 0; i < m_opened && i < m_pending.size(); ++i)
        if (m_pending[i].pipeWireFd >= 0)
            ::close(m_pending[i].pipeWireFd);
    if (m_step == Step::ended || m_step == Step::idle)
        return;
    if (!m_requestPath.isEmpty())
        m_bus.send(QDBusMessage::createMethodCall(portalService, m_requestPath, requestInterface,
                                                  QStringLiteral("Close")));
    if (!m_sessionPath.isEmpty())
        m_bus.send(QDBusMessage::createMethodCall(portalService, m_sessionPath, sessionInterface,
                                                  QStringLiteral("Close")));
}

QDBusMessage ScreenCastPortal::portalCall(const QString &interface, const QString &method) const {
    return QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
}

QString ScreenCastPortal::newToken() {
    return QStringLiteral("kestrova_%1_%2").arg(::getpid()).arg(++m_tokenCounter);
}

QString ScreenCastPortal::requestPath(const QString &token) const {
    QString sender = m_bus.baseService();
    sender.remove(0, sender.startsWith(u':') ? 1 : 0);
    sender.replace(u'.', u'_');
    return portalPath + QStringLiteral("/request/") + sender + u'/' + token;
}

void ScreenCastPortal::start() {
    if (m_step != Step::idle)
        return;
    if (!m_bus.isConnected()) {
        fail(noPortalFailure(QStringLiteral("no session bus: ") + m_bus.lastError().message()));
        return;
    }
    m_step = Step::properties;
    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    call << screenCastInterface;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &ScreenCastPortal::onProperties);
}

void ScreenCastPortal::onProperties(QDBusPendingCallWatcher *watcher) {
    watcher->deleteLater();
    if (m_step != Step::properties)
        return;
    QDBusPendingReply<QVariantMap> reply = *watcher;
    if (reply.isError()) {
        const QDBusError error = reply.error();
        const QString detail = error.name() + QStringLiteral(": ") + error.message();
        if (error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::NoReply ||
            error.type() == QDBusError::Timeout || error.type() == QDBusError::Disconnected ||
            error.type() == QDBusError::NoServer)
            fail(noPortalFailure(detail));
        else
            fail(noScreenCastFailure(detail));
        return;
    }
    const QVariantMap properties = reply.value();
    if (!properties.contains(QStringLiteral("version"))) {
        fail(noScreenCastFailure(QStringLiteral("the portal has no ScreenCast interface")));
        return;
    }
    m_version = properties.value(QStringLiteral("version")).toUInt();
    m_cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();

    // From here on, a portal that leaves the bus takes the session with it.
    m_portalWatcher = new QDBusServiceWatcher(portalService, m_bus,
                                              QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_portalWatcher, &QDBusServiceWatcher::serviceUnregistered, this,
            &ScreenCastPortal::onPortalGone);

    const QString token = newToken();
    QDBusMessage call = portalCall(screenCastInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("session_handle_token"), newToken()}};
    sendRequest(call, token, Step::createSession);
}

void ScreenCastPortal::sendRequest(QDBusMessage call, const QString &token, Step step) {
    unsubscribeRequest();
    m_step = step;
    // Subscribed before the call, so a quick answer cannot be missed.
    m_requestPath = requestPath(token);
    m_bus.connect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"), this,
                  SLOT(onResponse(QDBusMessage)));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, expected = m_requestPath](QDBusPendingCallWatcher *finished) {
                onRequestReply(finished, expected);
            });
}

void ScreenCastPortal::unsubscribeRequest() {
    if (m_requestPath.isEmpty())
        return;
    m_bus.disconnect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"),
                     this, SLOT(onResponse(QDBusMessage)));
    m_requestPath.clear();
}

void ScreenCastPortal::onRequestReply(QDBusPendingCallWatcher *watcher, const QString &expected) {
    watcher->deleteLater();
    if (m_step == Step::ended)
        return;
    QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError()) {
        const QDBusError error = reply.error();
        fail(Failure{QStringLiteral("The screen-sharing portal refused the request."),
                     error.name() + QStringLiteral(": ") + error.message()});
        return;
    }
    // Portals older than the handle-token rules answer with a path of their
    // own; listen there instead, unless the answer came already.
    const QString path = reply.value().path();
    if (path != expected && m_requestPath == expected) {
        unsubscribeRequest();
        m_requestPath = path;
        m_bus.connect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"),
                      this, SLOT(onResponse(QDBusMessage)));
    }
}

void ScreenCastPortal::onResponse(const QDBusMessage &message) {
    if (message.path() != m_requestPath || message.arguments().size() < 2)
        return;
    unsubscribeRequest();
    const uint response = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));

    if (response != responseSuccess) {
        // The user's "no" and a request that ended another way (the dialog
        // dismissed or its window closed, or the desktop failing to start
        // sharing, which portals also answer with 2) call for different
        // words: only the first is a refusal.
        const bool dialogStep = m_step == Step::selectSources || m_step == Step::start;
        if (response == responseCancelled)
            fail(refusedFailure());
        else if (response == responseEndedOtherwise && dialogStep)
            fail(dismissedFailure());
        else
            fail(Failure{QStringLiteral("The screen-sharing portal could not set up screen "
                                        "sharing, so recording is off. Turn recording on to "
                                        "try again."),
                         QStringLiteral("response %1").arg(response)});
        return;
    }

    switch (m_step) {
    case Step::createSession:
        m_sessionPath = objectPathText(results.value(QStringLiteral("session_handle")));
        if (m_sessionPath.isEmpty()) {
            fail(noScreenCastFailure(QStringLiteral("CreateSession answered no session")));
            return;
        }
        m_bus.connect(portalService, m_sessionPath, sessionInterface, QStringLiteral("Closed"),
                      this, SLOT(onSessionClosed(QDBusMessage)));
        selectSources();
        break;
    case Step::selectSources:
        startSession();
        break;
    case Step::start: {
        // A restore token is good for one session: keep the one this Start
        // gave, or none if it gave none.
        const QString token = results.value(QStringLiteral("restore_token")).toString();
        if (token.isEmpty())
            m_preferences.remove(restoreTokenKey);
        else
            m_preferences.setValue(restoreTokenKey, token);

        std::vector<ScreenCastGrant> grants;
        const QDBusArgument streams =
            results.value(QStringLiteral("streams")).value<QDBusArgument>();
        if (streams.currentType() == QDBusArgument::ArrayType) {
            streams.beginArray();
            while (!streams.atEnd()) {
                uint node = 0;
                QVariantMap properties;
                streams.beginStructure();
                streams >> node >> properties;
                streams.endStructure();
                // A portal that shares more than was asked for: the first.
                if (!m_multiple && !grants.empty())
                    continue;
                ScreenCastGrant grant;
                grant.nodeId = node;
                const auto pair = [&](const QString &key) -> std::optional<QPoint> {
                    const QVariant value = properties.value(key);
                    if (!value.canConvert<QDBusArgument>())
                        return std::nullopt;
                    const QDBusArgument argument = value.value<QDBusArgument>();
                    int first = 0, second = 0;
                    argument.beginStructure();
                    argument >> first >> second;
                    argument.endStructure();
                    return QPoint(first, second);
                };
                if (const auto size = pair(QStringLiteral("size")))
                    grant.size = QSize(size->x(), size->y());
                grant.position = pair(QStringLiteral("position")).value_or(QPoint());
                grants.push_back(grant);
            }
            streams.endArray();
        }
        if (grants.empty()) {
            fail(refusedFailure());
            return;
        }
        m_step = Step::openRemote;
        m_pending = std::move(grants);
        m_opened = 0;
        openNextRemote();
        break;
    }
    default:
        break;
    }
}

void ScreenCastPortal::openNextRemote() {
    if (m_opened == m_pending.size()) {
        m_step = Step::running;
        std::vector<ScreenCastGrant> granted = std::move(m_pending);
        m_pending.clear();
        m_opened = 0;
        m_granted(std::move(granted));
        return;
    }
    QDBusMessage call = portalCall(screenCastInterface, QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(m_sessionPath)) << QVariantMap{};
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                if (m_step != Step::openRemote)
                    return;
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                const int fd = reply.isError() || !reply.value().isValid()
                                   ? -1
                                   : ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
                if (fd < 0) {
                    fail(Failure{QStringLiteral("The screen-sharing portal gave no PipeWire "
                                                "connection, so recording is off."),
                                 reply.error().message()});
                    return;
                }
                m_pending[m_opened++].pipeWireFd = fd;
                openNextRemote();
            });
}

void ScreenCastPortal::selectSources() {
    const QString token = newToken();
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("types"), sourceTypeMonitor},
                        {QStringLiteral("multiple"), m_multiple}};
    // Captures leave the pointer out, as on X11; hidden is also the
    // portal's default when it cannot say.
    if (m_cursorModes & cursorModeHidden)
        options.insert(QStringLiteral("cursor_mode"), cursorModeHidden);
    if (m_version >= persistenceVersion) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        const QString stored = m_preferences.storedValue(restoreTokenKey).toString();
        if (!stored.isEmpty())
            options.insert(QStringLiteral("restore_token"), stored);
    }
    QDBusMessage call = portalCall(screenCastInterface, QStringLiteral("SelectSources"));
    call << QVariant::fromValue(QDBusObjectPath(m_sessionPath)) << options;
    sendRequest(call, token, Step::selectSources);
}

void ScreenCastPortal::startSession() {
    const QString token = newToken();
    QDBusMessage call = portalCall(screenCastInterface, QStringLiteral("Start"));
    call << QVariant::fromValue(QDBusObjectPath(m_sessionPath)) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    sendRequest(call, token, Step::start);
}

void ScreenCastPortal::onSessionClosed(const QDBusMessage &message) {
    if (message.path() != m_sessionPath || m_step == Step::ended)
        return;
    m_sessionPath.clear(); // already closed: nothing to close on the way out
    if (m_step == Step::running || m_step == Step::openRemote)
        fail(sessionClosedFailure());
    else
        fail(refusedFailure());
}

void ScreenCastPortal::onPortalGone() {
    if (m_step == Step::ended)
        return;
    m_sessionPath.clear();
    m_requestPath.clear();
    fail(Failure{QStringLiteral("The screen-sharing portal stopped, so recording is off. "
                                "Captures already taken are kept; turn recording on again to "
                                "share the screen once more."),
                 QStringLiteral("%1 left the session bus").arg(portalService)});
}

void ScreenCastPortal::fail(const Failure &reason) {
    if (m_step == Step::ended)
        return;
    unsubscribeRequest();
    const QString sessionPath = m_sessionPath;
    m_step = Step::ended;
    // A session the portal still holds (a failed step after CreateSession)
    // is closed, so no dialog or indicator stays behind.
    if (!sessionPath.isEmpty()) {
        m_bus.send(QDBusMessage::createMethodCall(portalService, sessionPath, sessionInterface,
                                                  QStringLiteral("Close")));
        m_sessionPath.clear();
    }
    if (m_ended)
        m_ended(reason);
}

} // namespace kestrova
