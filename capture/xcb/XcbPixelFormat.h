#pragma once

#include "capture/Frame.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace kestrova {

// How the pixels of a ZPixmap image of one visual lie in memory.
struct XcbPixelFormat {
    int depth = 0;
    int bitsPerPixel = 0;
    int scanlinePadBits = 0;
    std::uint32_t redMask = 0;
    std::uint32_t greenMask = 0;
    std::uint32_t blueMask = 0;
    bool mostSignificantByteFirst = false;

    // Bytes from one row to the next for `width` pixels.
    int strideBytes(int width) const;

    // The layout the JPEG encoder can read as it is, when there is one
    // (8-bit channels in 32-bit pixels). Deep colour (10 bits per channel)
    // and 16-bit pixels have none and must be converted.
    std::optional<PixelLayout> directLayout() const;

    // Converts to 8-bit BGRX. `source` and `target` may be the same buffer
    // when bitsPerPixel is 32. Answers false for pixel sizes it cannot read.
    bool convertToBgrx(const std::uint8_t *source, int sourceStrideBytes, std::uint8_t *target,
                       int targetStrideBytes, int width, int height) const;
};

// The format of `visual` at `depth` on this server; nothing if the server does
// not describe it (or it is not a true-colour visual).
std::optional<XcbPixelFormat> xcbPixelFormat(const xcb_setup_t *setup, const xcb_screen_t *screen,
                                             std::uint8_t depth, xcb_visualid_t visual);

} // namespace kestrova
