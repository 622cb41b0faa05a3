#include "ViewMode.h"

namespace kestrova {

const ViewModeInfo &info(ViewMode mode) {
    static const std::array<ViewModeInfo, 4> table{{
        {QStringLiteral("tutorial"), QStringLiteral("Tutorial"),
         QStringLiteral("questionmark.square"), QStringLiteral("Learn how to use Kestrova!"),
         QStringLiteral("Kestrova — Tutorial")},
        {QStringLiteral("days"), QStringLiteral("Daily"), QStringLiteral("square.grid.2x2"),
         QStringLiteral("Use to Export Timelapses"), QStringLiteral("Kestrova — Daily")},
        {QStringLiteral("alltime"), QStringLiteral("Slider"),
         QStringLiteral("slider.horizontal.below.rectangle"),
         QStringLiteral("Search through screenshots"), QStringLiteral("Kestrova — Scrubber")},
        {QStringLiteral("settings"), QStringLiteral("Settings"), QStringLiteral("gear"),
         QStringLiteral("Change screenshot frequency"), QStringLiteral("Kestrova — Settings")},
    }};
    return table[static_cast<std::size_t>(mode)];
}

std::optional<ViewMode> viewModeFromRawValue(const QString &rawValue) {
    for (ViewMode mode : allViewModes) {
        if (info(mode).rawValue == rawValue)
            return mode;
    }
    return std::nullopt;
}

} // namespace kestrova
