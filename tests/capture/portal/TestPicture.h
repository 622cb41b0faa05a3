#pragma once

#include <cstdint>
#include <string>

namespace kestrova::test {

// The picture the ScreenCast stand-in publishes and the tests expect back:
// blocks of distinct colours in every channel, so a swapped channel, a
// shifted row or a wrong crop shows as a large error. `frame` moves the
// blocks, for streams whose picture changes.
struct PictureRgb {
    int red;
    int green;
    int blue;
};

inline PictureRgb testPictureAt(int x, int y, int frame = 0) {
    const int bx = (x + frame * 8) / 40;
    const int by = y / 40;
    return PictureRgb{(bx * 53 + 20) % 256, (by * 97 + 40) % 256, ((bx + 2 * by) * 71 + 60) % 256};
}

// Writes one pixel in a PipeWire 32-bit format given by name.
inline void writePixel(std::uint8_t *at, const std::string &format, PictureRgb c) {
    const auto r = std::uint8_t(c.red), g = std::uint8_t(c.green), b = std::uint8_t(c.blue);
    if (format == "BGRx" || format == "BGRA") {
        at[0] = b, at[1] = g, at[2] = r, at[3] = 0xff;
    } else if (format == "RGBx" || format == "RGBA") {
        at[0] = r, at[1] = g, at[2] = b, at[3] = 0xff;
    } else if (format == "xRGB") {
        at[0] = 0xff, at[1] = r, at[2] = g, at[3] = b;
    } else { // xBGR
        at[0] = 0xff, at[1] = b, at[2] = g, at[3] = r;
    }
}

} // namespace kestrova::test
