#include "SessionMonitor.h"

#include "foundation/Log.h"

#include <QFileInfo>

#ifdef KESTROVA_WITH_SESSION_DBUS
#include "session/dbus/DBusSessionMonitor.h"
#endif

namespace kestrova {

namespace {
#ifdef KESTROVA_WITH_SESSION_DBUS
// Only a session bus that is already there: asking for one otherwise makes
// libdbus start a bus of its own through X11 autolaunch.
QDBusConnection existingSessionBus() {
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo::exists(runtimeBus)))
        return QDBusConnection(QStringLiteral("none"));
    return QDBusConnection::sessionBus();
}
#endif

class UnknownSession final : public SessionMonitor {
public:
    using SessionMonitor::SessionMonitor;
    SessionState state() const override { return SessionState::available; }
    QStringList sources() const override { return {}; }
};
} // namespace

std::unique_ptr<SessionMonitor> createSessionMonitor(QObject *parent) {
#ifdef KESTROVA_WITH_SESSION_DBUS
    return std::make_unique<DBusSessionMonitor>(QDBusConnection::systemBus(), existingSessionBus(),
                                                parent);
#else
    return std::make_unique<UnknownSession>(parent);
#endif
}

std::unique_ptr<SessionMonitor> followSession(RecordingGate &gate) {
    std::unique_ptr<SessionMonitor> monitor = createSessionMonitor();
    SessionMonitor *raw = monitor.get();
    QObject::connect(raw, &SessionMonitor::stateChanged, &gate,
                     [&gate](SessionState state) { gate.setSessionState(state); });
    QObject::connect(raw, &SessionMonitor::sourcesChanged, raw, [raw] {
        logLine(QStringLiteral("Following screen locks through: ") +
                raw->sources().join(QStringLiteral(", ")));
    });
    gate.setSessionState(raw->state());
    return monitor;
}

} // namespace kestrova
