#pragma once

#include "foundation/Result.h"

#include <QString>

namespace kestrova {

// The XDG autostart entry that starts Kestrova when the user logs in:
// $XDG_CONFIG_HOME/autostart/app.kestrova.Kestrova.desktop. Present (and not
// hidden) means on.
class AutostartEntry {
public:
    static QString filePath();
    static bool isEnabled();
    // Writes the entry, starting `executable`; the folder is created if
    // missing. Replaces an older entry.
    static Result<void> enable(const QString &executable);
    // Removes the entry; nothing to remove is fine.
    static Result<void> disable();
    // The entry's text for `executable`.
    static QString contents(const QString &executable);
    // `executable` quoted for an Exec line.
    static QString quotedExec(const QString &executable);
};

} // namespace kestrova
