#pragma once

#include <QRect>
#include <QString>

namespace kestrova {

// One window on screen at the moment of a grab, as the window system listed
// it. Masking and reading text per window both need to know what was where
// in exactly the pixels they work on, so it travels with the Frame.
struct VisibleWindow {
    QRect rect;           // in the frame's pixels, decoration included, clipped to the frame
    QString className;    // WM_CLASS class
    QString instanceName; // WM_CLASS instance
    QString title;
    qint64 pid = 0; // 0 when the window does not say
    bool focused = false;
};

} // namespace kestrova
