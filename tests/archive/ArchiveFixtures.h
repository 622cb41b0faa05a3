#pragma once

// Fixtures of the archive tests: JPEG captures that look like a desktop
// (lines of text on a page, a photo-like gradient), changing a little from
// one capture to the next as a person's screen does.

#include "foundation/TurboJpeg.h"

#include <QByteArray>
#include <QFile>

#include <cstdint>
#include <random>
#include <vector>

namespace kestrova::test {

// Capture `step` of a screen of `width` x `height`: a light page with rows of
// dark "words" (more of them each step, like typing), a scrolled offset every
// few steps, and a smooth photo in one corner.
inline QByteArray desktopJpeg(int width, int height, int step, int quality = 75) {
    std::vector<uint8_t> pixels(std::size_t(width) * std::size_t(height) * 3);
    std::mt19937 words(7);
    const int scroll = (step / 5) * 12;
    const int typed = step * 9;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t *p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
            if (x > width * 2 / 3 && y < height / 3) {
                // The photo: smooth colour with a little texture.
                p[0] = uint8_t((x * 255) / width);
                p[1] = uint8_t((y * 3 * 255) / height);
                p[2] = uint8_t(128 + ((x * y) % 61) - 30);
                continue;
            }
            p[0] = p[1] = p[2] = 245;
        }
    }
    // Text rows: 14 px apart, words of dark blocks with gaps.
    int written = 0;
    for (int row = 0; row * 14 + 20 < height; ++row) {
        const int top = row * 14 + 8 - (scroll % 14);
        int x = 10;
        while (x < width * 2 / 3 - 40) {
            const int length = 12 + int(words() % 40);
            if ((row * 97 + x) % 1000 < 1000 && written < typed + 400 + scroll * 10) {
                for (int dy = 2; dy < 11; ++dy)
                    for (int dx = 0; dx < length; dx += 1) {
                        const int yy = top + dy;
                        if (yy < 0 || yy >= height || ((dx / 2 + dy) % 3 == 0))
                            continue;
                        uint8_t *p =
                            &pixels[(std::size_t(yy) * std::size_t(width) + std::size_t(x + dx)) *
                                    3];
                        p[0] = p[1] = p[2] = 30;
                    }
                written += length;
            }
            x += length + 7;
        }
    }
    TurboJpegHandle compressor = makeJpegCompressor();
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(compressor.get(), pixels.data(), width, width * 3, height, TJPF_RGB, &buffer, &size,
                TJSAMP_420, quality, 0);
    TurboJpegBuffer owned(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
}

inline bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace kestrova::test
