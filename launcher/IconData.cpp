#include "launcher/IconData.h"

#include "foundation/TurboJpeg.h"

#include <algorithm>
#include <vector>

namespace kestrova::launcher {

QDBusArgument &operator<<(QDBusArgument &argument, const IconData &icon) {
    argument.beginStructure();
    argument << icon.width << icon.height << icon.rowStride << icon.hasAlpha << icon.bitsPerSample
             << icon.channels << icon.pixels;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, IconData &icon) {
    argument.beginStructure();
    argument >> icon.width >> icon.height >> icon.rowStride >> icon.hasAlpha >>
        icon.bitsPerSample >> icon.channels >> icon.pixels;
    argument.endStructure();
    return argument;
}

Result<IconData> thumbnailOf(const QByteArray &jpeg, int box) {
    const Failure unreadable{QStringLiteral("The capture's picture cannot be read.")};
    if (box <= 0 || jpeg.isEmpty())
        return unreadable;
    TurboJpegHandle decoder = makeJpegDecompressor();
    if (!decoder)
        return unreadable;
    const auto *bytes = reinterpret_cast<const unsigned char *>(jpeg.constData());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder.get(), bytes, static_cast<unsigned long>(jpeg.size()), &width,
                            &height, &subsampling, &colorspace) != 0 ||
        width <= 0 || height <= 0)
        return unreadable;

    // The strongest reduction the decoder offers that stays at least as
    // large as the box on the longer side.
    int factorCount = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&factorCount);
    int decodedWidth = width, decodedHeight = height;
    const int longer = std::max(width, height);
    for (int i = 0; i < factorCount; ++i) {
        const int scaledLonger = TJSCALED(longer, factors[i]);
        if (scaledLonger >= box && scaledLonger < std::max(decodedWidth, decodedHeight)) {
            decodedWidth = TJSCALED(width, factors[i]);
            decodedHeight = TJSCALED(height, factors[i]);
        }
    }
    std::vector<unsigned char> decoded(std::size_t(decodedWidth) * std::size_t(decodedHeight) * 3);
    if (tjDecompress2(decoder.get(), bytes, static_cast<unsigned long>(jpeg.size()), decoded.data(),
                      decodedWidth, 0, decodedHeight, TJPF_RGB, TJFLAG_FASTDCT) != 0)
        return unreadable;

    IconData icon;
    const double scale = std::min(1.0, double(box) / double(std::max(decodedWidth, decodedHeight)));
    icon.width = std::max(1, int(decodedWidth * scale + 0.5));
    icon.height = std::max(1, int(decodedHeight * scale + 0.5));
    icon.rowStride = icon.width * 3;
    icon.pixels.resize(qsizetype(icon.rowStride) * icon.height);
    auto *out = reinterpret_cast<unsigned char *>(icon.pixels.data());
    // Each target pixel is the average of the source pixels it covers.
    for (int y = 0; y < icon.height; ++y) {
        const int top = y * decodedHeight / icon.height;
        const int bottom = std::max(top + 1, (y + 1) * decodedHeight / icon.height);
        for (int x = 0; x < icon.width; ++x) {
            const int left = x * decodedWidth / icon.width;
            const int right = std::max(left + 1, (x + 1) * decodedWidth / icon.width);
            unsigned sum[3] = {0, 0, 0};
            for (int sy = top; sy < bottom; ++sy) {
                const unsigned char *row = decoded.data() + std::size_t(sy) * decodedWidth * 3;
                for (int sx = left; sx < right; ++sx)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += row[sx * 3 + c];
            }
            const unsigned count = unsigned((bottom - top) * (right - left));
            for (int c = 0; c < 3; ++c)
                out[y * icon.rowStride + x * 3 + c] = static_cast<unsigned char>(sum[c] / count);
        }
    }
    return icon;
}

} // namespace kestrova::launcher
