#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QRect>

#include <cstdint>
#include <vector>

namespace kestrova::textindex {

// An 8-bit grayscale picture, rows packed without padding.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    QRect bounds() const { return QRect(0, 0, width, height); }
    const std::uint8_t *row(int y) const { return pixels.data() + std::size_t(y) * width; }
    std::uint8_t *row(int y) { return pixels.data() + std::size_t(y) * width; }
};

// The luma of a JPEG file's bytes. A truncated or damaged file is a failure,
// not a partial picture: text read from half an image would be wrong.
Result<GrayImage> decodeJpegGray(const QByteArray &jpeg);

// A copy of `image` in which every tile shows dark text on white: tiles whose
// text is lighter than their background (terminals, dark themes, coloured
// bars) are inverted, and each tile's contrast is stretched between its
// darkest pixel and its background. The engine reads such a page far better
// than one mixing polarities and greys.
GrayImage normalizedForReading(const GrayImage &image, int tile = 32);

} // namespace kestrova::textindex
