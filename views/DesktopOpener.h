#pragma once

#include <QUrl>

#include <functional>

namespace kestrova {

// Hands files and folders to the desktop: open with the associated program,
// or show in the file manager with the file selected. Both answer whether a
// program took the request, so callers can say so when none did. Tests
// replace the desktop with a function. Main thread only.
class DesktopOpener {
public:
    enum class Action { open, showInFolder };
    using Handler = std::function<bool(Action action, const QUrl &url)>;

    static bool open(const QUrl &url);
    // Asks the file manager to show `file` selected; falls back to opening
    // the folder that holds it.
    static bool showInFolder(const QUrl &file);
    // An empty function restores the desktop.
    static void setHandlerForTesting(Handler handler);
};

} // namespace kestrova
