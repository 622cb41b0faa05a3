#include "DisplayModePicker.h"

#include "views/SymbolIcon.h"

namespace kestrova {

DisplayModePicker::DisplayModePicker(QWidget *parent)
    : SegmentedControl(QStringLiteral("Display Mode"), parent) {
    for (ViewMode mode : allViewModes) {
        const ViewModeInfo &mi = info(mode);
        addSegment(static_cast<int>(mode), mi.segmentTitle, SymbolIcon::icon(mi.symbol),
                   mi.tooltip);
    }
    connect(this, &SegmentedControl::segmentChosen, this,
            [this](int id) { emit modeChosen(static_cast<ViewMode>(id)); });
}

void DisplayModePicker::setMode(ViewMode mode) {
    setCurrentId(static_cast<int>(mode));
}

ViewMode DisplayModePicker::mode() const {
    const int id = currentId();
    return id < 0 ? ViewMode::alltime : static_cast<ViewMode>(id);
}

} // namespace kestrova
