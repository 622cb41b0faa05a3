#include "DBusSessionMonitor.h"

#include "foundation/Log.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <functional>
#include <unistd.h>

namespace kestrova {

namespace {
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString userInterface = QStringLiteral("org.freedesktop.login1.User");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

void callAsync(QDBusConnection &connection, const QDBusMessage &call, QObject *context,
               std::function<void(const QDBusMessage &)> done) {
    auto *watcher = new QDBusPendingCallWatcher(
        connection.asyncCall(call, DBusSessionMonitor::firstAnswerTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)] {
                         watcher->deleteLater();
                         done(watcher->reply());
                     });
}

bool succeeded(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

QVariant unwrap(QVariant value) {
    if (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

QVariantMap toMap(const QVariant &value) {
    if (value.canConvert<QDBusArgument>()) {
        QVariantMap map;
        value.value<QDBusArgument>() >> map;
        return map;
    }
    return value.toMap();
}
} // namespace

DBusSessionMonitor::DBusSessionMonitor(QDBusConnection system, QDBusConnection session,
                                       QObject *parent)
    : SessionMonitor(parent)
    , m_system(std::move(system))
    , m_session(std::move(session)) {
    if (m_system.isConnected()) {
        m_unanswered.insert(logindService);
        findLogindSession();
    }
    if (m_session.isConnected()) {
        watchSaver(freedesktopSaver, QStringLiteral("/org/freedesktop/ScreenSaver"));
        watchSaver(freedesktopSaver, QStringLiteral("/ScreenSaver"));
        watchSaver(gnomeSaver, QStringLiteral("/org/gnome/ScreenSaver"));
    }
    if (m_unanswered.isEmpty())
        settle(QString());
}

void DBusSessionMonitor::settle(const QString &question) {
    m_unanswered.remove(question);
    if (m_known || !m_unanswered.isEmpty())
        return;
    m_known = true;
    if (m_sources.isEmpty())
        logLine(QStringLiteral("No service here tells whether the screen is locked: recording "
                               "goes on while it is."));
    publish();
}

DBusSessionMonitor::~DBusSessionMonitor() = default;

SessionState DBusSessionMonitor::state() const {
    return m_state;
}

QStringList DBusSessionMonitor::sources() const {
    return m_sources;
}

void DBusSessionMonitor::addSource(const QString &source) {
    if (m_sources.contains(source))
        return;
    m_sources.append(source);
    emit sourcesChanged();
}

void DBusSessionMonitor::findLogindSession() {
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    auto byDisplay = [this] {
        // Started outside any session (a user service): the user's graphical one.
        QDBusMessage call = QDBusMessage::createMethodCall(
            logindService, QStringLiteral("/org/freedesktop/login1/user/self"), propertiesInterface,
            QStringLiteral("Get"));
        call << userInterface << QStringLiteral("Display");
        callAsync(m_system, call, this, [this](const QDBusMessage &reply) {
            if (!succeeded(reply))
                return settle(logindService);
            const QVariant display = unwrap(reply.arguments().constFirst());
            if (!display.canConvert<QDBusArgument>())
                return settle(logindService);
            QString sessionId;
            QDBusObjectPath path;
            const QDBusArgument argument = display.value<QDBusArgument>();
            argument.beginStructure();
            argument >> sessionId >> path;
            argument.endStructure();
            if (path.path() != QLatin1String("/"))
                useLogindSession(path.path());
            else
                settle(logindService);
        });
    };
    auto byPid = [this, byDisplay] {
        QDBusMessage call = QDBusMessage::createMethodCall(
            logindService, managerPath, managerInterface, QStringLiteral("GetSessionByPID"));
        call << quint32(::getpid());
        callAsync(m_system, call, this, [this, byDisplay](const QDBusMessage &reply) {
            if (succeeded(reply))
                useLogindSession(reply.arguments().constFirst().value<QDBusObjectPath>().path());
            else if (reply.errorName() !=
                     QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown"))
                byDisplay();
            else
                settle(logindService);
        });
    };
    if (id.isEmpty()) {
        byPid();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(logindService, managerPath, managerInterface,
                                                       QStringLiteral("GetSession"));
    call << id;
    callAsync(m_system, call, this, [this, byPid](const QDBusMessage &reply) {
        if (succeeded(reply))
            useLogindSession(reply.arguments().constFirst().value<QDBusObjectPath>().path());
        else
            byPid();
    });
}

void DBusSessionMonitor::useLogindSession(const QString &path) {
    if (path.isEmpty())
        return settle(logindService);
    m_sessionPath = path;
    m_system.connect(logindService, path, propertiesInterface, QStringLiteral("PropertiesChanged"),
                     this, SLOT(onLogindProperties(QDBusMessage)));
    readLogindProperties();
}

void DBusSessionMonitor::readLogindProperties() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        logindService, m_sessionPath, propertiesInterface, QStringLiteral("GetAll"));
    call << sessionInterface;
    callAsync(m_system, call, this, [this](const QDBusMessage &reply) {
        if (succeeded(reply)) {
            addSource(QStringLiteral("logind"));
            applyLogindProperties(toMap(reply.arguments().constFirst()));
        }
        settle(logindService);
    });
}

void DBusSessionMonitor::applyLogindProperties(const QVariantMap &properties) {
    if (properties.contains(QStringLiteral("LockedHint")))
        m_logindLocked = unwrap(properties.value(QStringLiteral("LockedHint"))).toBool();
    if (properties.contains(QStringLiteral("Active")))
        m_logindActive = unwrap(properties.value(QStringLiteral("Active"))).toBool();
    publish();
}

void DBusSessionMonitor::onLogindProperties(const QDBusMessage &message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != sessionInterface)
        return;
    applyLogindProperties(toMap(arguments.at(1)));
    // A property announced without its value is read again.
    if (arguments.size() >= 3) {
        const QStringList invalidated = arguments.at(2).toStringList();
        if (invalidated.contains(QStringLiteral("LockedHint")) ||
            invalidated.contains(QStringLiteral("Active")))
            readLogindProperties();
    }
}

void DBusSessionMonitor::watchSaver(const QString &service, const QString &path) {
    const QString question = service + path;
    m_unanswered.insert(question);
    m_session.connect(service, path, service, QStringLiteral("ActiveChanged"), this,
                      SLOT(onSaverActiveChanged(QDBusMessage)));
    auto askActive = [this, service, path, question] {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetActive"));
        callAsync(m_session, call, this, [this, service, question](const QDBusMessage &reply) {
            if (succeeded(reply)) {
                addSource(service);
                setSaverActive(service, reply.arguments().constFirst().toBool());
            }
            settle(question);
        });
    };
    auto *watcher =
        new QDBusServiceWatcher(service, m_session, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this, service, askActive](const QString &, const QString &, const QString &owner) {
                // A screensaver that went away cannot keep the screen locked.
                setSaverActive(service, false);
                if (!owner.isEmpty())
                    askActive();
            });
    askActive();
}

void DBusSessionMonitor::onSaverActiveChanged(const QDBusMessage &message) {
    if (message.arguments().isEmpty())
        return;
    setSaverActive(message.interface(), message.arguments().constFirst().toBool());
}

void DBusSessionMonitor::setSaverActive(const QString &service, bool active) {
    if (active)
        m_activeSavers.insert(service);
    else
        m_activeSavers.remove(service);
    publish();
}

void DBusSessionMonitor::publish() {
    if (!m_known)
        return;
    SessionState state = SessionState::available;
    if (m_logindLocked || !m_activeSavers.isEmpty())
        state = SessionState::locked;
    else if (!m_logindActive)
        state = SessionState::inactive;
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(state);
}

} // namespace kestrova
