#include "SessionMonitor.h"

#include "foundation/Log.h"


#ifdef KESTROVA_WITH_SESSION_DBUS
#include "foundation/SessionBus.h"
#include "session/dbus/DBusSessionMonitor.h"
#endif

namespace kestrova {

namespace {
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
