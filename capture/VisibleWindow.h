#pragma once

#include <QRect>
#include <QString>

#include <cstdint>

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
    // The window system's own name for the window, to know it again in the
    // next grab; 0 when the source has none.
    std::uint64_t id = 0;
    // No longer listed as shown, a moment ago it was: until what lay under
    // it is drawn again its pixels may still be on screen (see
    // VanishedWindows). Masked where it was, if it must be; never counted as
    // covering another window, as focused, or as a page of text.
    bool vanishing = false;
};

} // namespace kestrova
