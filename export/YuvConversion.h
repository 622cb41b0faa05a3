#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>

// Conversions between 8-bit R, G, B, X rows and the movie's limited-range
// BT.601 4:2:0 frames, for frames of any even size. Written out rather than
// left to the scaler, whose fast paths leave the last columns of narrow
// frames unwritten.
namespace kestrova::yuv {

// `frame` must be YUV420P with even width and height, already allocated.
void fromRgbx(const uint8_t *pixels, int strideBytes, AVFrame *frame);
// False unless `frame` is YUV420P.
bool toRgbx(const AVFrame *frame, uint8_t *pixels, int strideBytes);

} // namespace kestrova::yuv
