#pragma once

#include "capture/wlroots/SharedMemory.h"
#include "foundation/Result.h"

#include <QtGlobal>

#include <cstdint>
#include <memory>

// Turning what the compositor copied (the output's buffer as it scans it
// out) into the picture people see. Pixels are 32 bits each.
namespace kestrova::outputpicture {

// Turns the rows of a picture the compositor sent bottom-up, in place.
void flipRows(uchar *pixels, int height, int stride);

// The picture as people see an output that is turned or mirrored (a monitor
// on its side): the copy is the buffer as the output scans it out, which its
// transform (wl_output's) turns into what the desktop shows. Fresh memory,
// rows packed; `turnedWidth` and `turnedHeight` get its size.
Result<std::shared_ptr<SharedMemory>> upright(const uchar *pixels, int width, int height,
                                              int stride, std::int32_t transform, int *turnedWidth,
                                              int *turnedHeight);

} // namespace kestrova::outputpicture
