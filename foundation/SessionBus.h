#pragma once

// Header-only: only what links Qt D-Bus includes it.
#include <QDBusConnection>
#include <QFileInfo>
#include <QString>

namespace kestrova {

// The user's session bus if one runs, else a connection that is not
// connected: asking for one otherwise makes libdbus start a bus of its own
// through X11 autolaunch.
inline QDBusConnection existingSessionBus() {
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo::exists(runtimeBus)))
        return QDBusConnection(QStringLiteral("none"));
    return QDBusConnection::sessionBus();
}

} // namespace kestrova
