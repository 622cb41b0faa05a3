#pragma once

#include "capture/Frame.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova {

// The 32-bit video formats compositors send a screen in (SPA_VIDEO_FORMAT_*
// values), in the order offered: the first is the one preferred.
const std::vector<std::uint32_t> &acceptedVideoFormats();

// How the JPEG encoder reads one of the accepted formats; nothing for any
// other. An alpha channel is ignored: a screen is opaque.
std::optional<PixelLayout> pixelLayoutFor(std::uint32_t spaVideoFormat);
// "BGRx", "RGBA", ...
QString videoFormatName(std::uint32_t spaVideoFormat);

// Where the picture lies in one buffer the compositor handed over.
struct BufferGeometry {
    std::size_t offset = 0;    // first byte of the first row
    std::size_t available = 0; // bytes readable from the start of the buffer
    int width = 0;             // the negotiated size
    int height = 0;
    int strideBytes = 0; // 0: tightly packed rows
    QRect crop;          // empty: the whole picture
};

// `geometry`'s picture, cropped, read where it lies in `buffer`: the frame
// points into the buffer with its stride, and `owner` keeps the buffer. Nothing
// when the buffer is too small for what it claims to hold: such a buffer is
// skipped, not read past its end.
std::optional<Frame> viewPicture(const std::uint8_t *buffer, const BufferGeometry &geometry,
                                 PixelLayout layout, std::shared_ptr<void> owner);
// The same picture copied into a frame of its own with tightly packed rows,
// for buffers that cannot be held while a capture reads them.
std::optional<Frame> copyPicture(const std::uint8_t *buffer, const BufferGeometry &geometry,
                                 PixelLayout layout);

} // namespace kestrova
