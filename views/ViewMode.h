#pragma once

#include <QString>

#include <array>
#include <optional>

namespace kestrova {

// The main window's modes, in the order the mode picker lists them.
enum class ViewMode { tutorial, days, alltime, settings };

inline constexpr std::array<ViewMode, 4> allViewModes{ViewMode::tutorial, ViewMode::days,
                                                      ViewMode::alltime, ViewMode::settings};

// What each mode shows in the picker and the title bar.
struct ViewModeInfo {
    QString rawValue;
    QString segmentTitle;
    QString symbol; // symbol name, turned into an icon by iconForSymbol()
    QString tooltip;
    // "Kestrova — Scrubber": the application and the mode, as a task
    // switcher shows them.
    QString windowTitle;
};

const ViewModeInfo &info(ViewMode mode);
std::optional<ViewMode> viewModeFromRawValue(const QString &rawValue);

} // namespace kestrova
