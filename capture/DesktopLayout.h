#pragma once

#include "capture/CaptureSource.h"
#include "capture/Frame.h"

#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kestrova {

// The desktop as its displays are laid out: what a capture of all displays
// shows. Display geometries are in the coordinates of the whole desktop and
// may leave gaps (monitors of different sizes, an offset second screen);
// gaps are painted a plain colour, so nothing outside a monitor (stale
// framebuffer, another display's leftovers) ever reaches a file.
namespace desktoplayout {

// The gap colour: a dark grey, this byte in every channel.
inline constexpr uchar gapByte = 0x20;

// The smallest rectangle holding every display, as one Display named
// "desktop"; the first display alone when there is only one.
Display desktopOf(const std::vector<Display> &displays);

// Paints every pixel of `frame` that no display covers. `frame` shows
// `area` of the desktop; its pixels must be writable (a grab's own buffer).
void fillGaps(Frame &frame, const QRect &area, const std::vector<Display> &displays);

// One picture of the whole desktop from one image per display, each placed
// at its position, gaps painted. The windows of each image are moved into
// the desktop's coordinates; they are known only when every image knew them.
// Nothing when any display's image could not be read: a capture never shows
// a blank monitor that is really there.
using ImageOf = std::function<std::optional<Frame>(const Display &display)>;
std::optional<Frame> compose(const std::vector<Display> &displays, const ImageOf &imageOf);

// "HDMI-1 1920x1080 at 0,0; DP-1 1280x1024 at 1920,0", for the log.
QString describe(const std::vector<Display> &displays);

} // namespace desktoplayout

} // namespace kestrova
