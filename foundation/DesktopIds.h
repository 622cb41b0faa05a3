#pragma once

#include <QString>

// The names Kestrova is known by on the desktop: the application id (the
// desktop entry's file name and the session bus name of whichever process
// records), and the object paths and interfaces served under it.
namespace kestrova::desktopids {

inline const QString applicationId = QStringLiteral("app.kestrova.Kestrova");

// Served by the recorder (the desktop app or `kestrova record`).
inline const QString recorderPath = QStringLiteral("/app/kestrova/Kestrova");
inline const QString recorderInterface = QStringLiteral("app.kestrova.Kestrova.Recorder");
// Served by the desktop app only, beside the recorder: what launchers ask
// the window to show.
inline const QString windowPath = QStringLiteral("/app/kestrova/Kestrova/Window");
inline const QString windowInterface = QStringLiteral("app.kestrova.Kestrova.Window");

// The launcher searches (GNOME Shell, KRunner): a process of their own,
// started by the bus when a launcher first asks, so a search from the
// overview works whether or not Kestrova records.
inline const QString launcherService = QStringLiteral("app.kestrova.Kestrova.SearchProvider");
inline const QString searchProviderPath = QStringLiteral("/app/kestrova/Kestrova/SearchProvider");
inline const QString runnerPath = QStringLiteral("/app/kestrova/Kestrova/Runner");

// Errors told to callers.
inline const QString invalidArgumentError =
    QStringLiteral("app.kestrova.Kestrova.Error.InvalidArgument");
inline const QString failedError = QStringLiteral("app.kestrova.Kestrova.Error.Failed");

} // namespace kestrova::desktopids
