#pragma once

#include "capture/VisibleWindow.h"

#include <QPoint>

#include <chrono>
#include <vector>

namespace kestrova {

// The windows a source listed in its last grabs, to keep masking one that
// has just left the list. A window minimised, closed or moved to another
// workspace stops being listed at once, but its pixels stay on screen until
// the windows under it draw themselves again, which on a busy machine can
// take longer than the next grab: an excluded window would then be saved
// in the clear. For `grace` after it was last listed it is listed again,
// marked vanishing, where it was last seen.
//
// Used by one thread at a time (the source's grabbing one).
class VanishedWindows {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds grace{3000};

    // `listed`: this grab's windows, in the frame's pixels, whose top left
    // corner is `origin` on the screen. Windows listed before and missing
    // now are added at its end, marked vanishing, while within the grace.
    void note(std::vector<VisibleWindow> &listed, QPoint origin, Clock::time_point now);

private:
    struct Seen {
        VisibleWindow window; // rectangle on the screen, not in a frame
        Clock::time_point lastListed;
    };
    std::vector<Seen> m_seen;
};

} // namespace kestrova
