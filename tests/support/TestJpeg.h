#pragma once

#include "foundation/TurboJpeg.h"

#include <QByteArray>

#include <vector>

namespace kestrova::test {

// A JPEG of `width` x `height` pixels of one colour, as a capture file holds.
inline QByteArray solidJpeg(int width, int height, unsigned char red, unsigned char green,
                            unsigned char blue) {
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = red;
        pixels[i + 1] = green;
        pixels[i + 2] = blue;
    }
    TurboJpegHandle compressor = makeJpegCompressor();
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), pixels.data(), width, width * 3, height, TJPF_RGB, &buffer,
                    &size, TJSAMP_444, 90, 0) != 0)
        return {};
    TurboJpegBuffer owned(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
}

} // namespace kestrova::test
