#pragma once

#include "foundation/Preferences.h"
#include "foundation/Result.h"

#include <QString>

namespace kestrova {

namespace prefkeys {
// Which displays a capture shows: "first" or "all"; absent or anything else:
// the first.
inline const QString recordDisplays = QStringLiteral("recordDisplays");
} // namespace prefkeys

// What one tick captures: the first display only, or every display as they
// are laid out, in one picture. Either way a tick stays one file and one row.
enum class DisplayChoice { first, all };

// "first" or "all", as stored and as typed after --displays.
QString displayChoiceName(DisplayChoice choice);
// Fails with "--displays needs first or all" for anything else.
Result<DisplayChoice> parseDisplayChoice(const QString &name);
// The user's choice; the first display until they pick all.
DisplayChoice storedDisplayChoice(const Preferences &preferences);

} // namespace kestrova
