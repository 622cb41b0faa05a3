#pragma once

#include "views/SegmentedControl.h"
#include "views/ViewMode.h"

namespace kestrova {

// The "Display Mode" segmented picker of the toolbar: one segment per mode in
// declaration order, each with its title, icon and tooltip. Two-way: the
// window sets the shown mode with setMode(), the user's choice arrives as
// modeChosen().
class DisplayModePicker : public SegmentedControl {
    Q_OBJECT
public:
    explicit DisplayModePicker(QWidget *parent = nullptr);

    void setMode(ViewMode mode);
    ViewMode mode() const;
    QToolButton *segment(ViewMode mode) const {
        return SegmentedControl::segment(static_cast<int>(mode));
    }

signals:
    void modeChosen(kestrova::ViewMode mode);
};

} // namespace kestrova
