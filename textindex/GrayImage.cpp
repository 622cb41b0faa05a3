#include "textindex/GrayImage.h"

#include "foundation/CaptureFileLimits.h"
#include "foundation/TurboJpeg.h"

#include <algorithm>
#include <array>

namespace kestrova::textindex {

Result<GrayImage> decodeJpegGray(const QByteArray &jpeg) {
    TurboJpegHandle decompressor = makeJpegDecompressor();
    if (!decompressor)
        return Failure{QStringLiteral("The JPEG decoder could not be started."),
                       QString::fromUtf8(tjGetErrorStr2(nullptr))};
    auto *data = reinterpret_cast<const unsigned char *>(jpeg.constData());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (jpeg.isEmpty() || tjDecompressHeader3(decompressor.get(), data, jpeg.size(), &width,
                                              &height, &subsampling, &colorspace) != 0)
        return Failure{QStringLiteral("The file is not a JPEG picture."),
                       QString::fromUtf8(tjGetErrorStr2(decompressor.get()))};
    if (Result<void> fits = capturelimits::checkPictureSize(width, height); !fits)
        return fits.failure();
    GrayImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t(width) * height);
    // Warnings count: a "premature end of data" leaves the bottom grey.
    if (tjDecompress2(decompressor.get(), data, jpeg.size(), image.pixels.data(), width, width,
                      height, TJPF_GRAY, TJFLAG_STOPONWARNING) != 0)
        return Failure{QStringLiteral("The JPEG picture is damaged or incomplete."),
                       QString::fromUtf8(tjGetErrorStr2(decompressor.get()))};
    return image;
}

GrayImage normalizedForReading(const GrayImage &image, int tile) {
    GrayImage out = image;
    for (int top = 0; top < image.height; top += tile) {
        const int bottom = std::min(top + tile, image.height);
        for (int left = 0; left < image.width; left += tile) {
            const int right = std::min(left + tile, image.width);
            std::array<int, 256> histogram{};
            qint64 sum = 0;
            for (int y = top; y < bottom; ++y) {
                const std::uint8_t *row = image.row(y);
                for (int x = left; x < right; ++x) {
                    ++histogram[row[x]];
                    sum += row[x];
                }
            }
            const int count = (bottom - top) * (right - left);
            const int background =
                int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
            // Text is the minority: when the tile's mean is lighter than its
            // most common shade, the text is light on a dark ground.
            const bool invert = sum > qint64(background) * count;
            int darkest = 255;
            int lightest = 0;
            for (int value = 0; value < 256; ++value) {
                if (histogram[value] == 0)
                    continue;
                darkest = std::min(darkest, value);
                lightest = std::max(lightest, value);
            }
            const int ground = invert ? 255 - background : background;
            const int ink = invert ? 255 - lightest : darkest;
            const int span = ground - ink;
            for (int y = top; y < bottom; ++y) {
                const std::uint8_t *source = image.row(y);
                std::uint8_t *target = out.row(y);
                for (int x = left; x < right; ++x) {
                    if (span < 24) {
                        target[x] = 255; // flat: no text worth reading here
                        continue;
                    }
                    const int value = invert ? 255 - source[x] : source[x];
                    target[x] = std::uint8_t(std::clamp((value - ink) * 255 / span, 0, 255));
                }
            }
        }
    }
    return out;
}

} // namespace kestrova::textindex
