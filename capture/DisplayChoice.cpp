#include "capture/DisplayChoice.h"

namespace kestrova {

QString displayChoiceName(DisplayChoice choice) {
    return choice == DisplayChoice::all ? QStringLiteral("all") : QStringLiteral("first");
}

Result<DisplayChoice> parseDisplayChoice(const QString &name) {
    if (name == QLatin1String("first"))
        return DisplayChoice::first;
    if (name == QLatin1String("all"))
        return DisplayChoice::all;
    return Failure{QStringLiteral("--displays needs first or all, not '%1'").arg(name)};
}

DisplayChoice storedDisplayChoice(const Preferences &preferences) {
    // A hand-edited or future value records what it always did: one display.
    return preferences.storedValue(prefkeys::recordDisplays).toString() == QLatin1String("all")
               ? DisplayChoice::all
               : DisplayChoice::first;
}

} // namespace kestrova
