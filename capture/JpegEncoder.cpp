#include "JpegEncoder.h"

namespace kestrova {

namespace {

int turboPixelFormat(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::bgrx:
        return TJPF_BGRX;
    case PixelLayout::rgbx:
        return TJPF_RGBX;
    case PixelLayout::xrgb:
        return TJPF_XRGB;
    case PixelLayout::xbgr:
        return TJPF_XBGR;
    }
    return TJPF_BGRX;
}

} // namespace

std::variant<JpegBytes, EncodeFailure> JpegEncoder::encode(const Frame &frame) {
    if (!frame.isValid())
        return EncodeFailure{QStringLiteral("The image to encode is empty")};

    // A compressor per worker thread: creating one costs more than a small
    // encode, and a handle must never be shared between threads.
    thread_local TurboJpegHandle compressor = makeJpegCompressor();
    if (!compressor) {
        compressor = makeJpegCompressor();
        if (!compressor)
            return EncodeFailure{QString::fromUtf8(tjGetErrorStr2(nullptr))};
    }

    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(compressor.get(), frame.pixels, frame.width, frame.strideBytes, frame.height,
                    turboPixelFormat(frame.layout), &buffer, &size, TJSAMP_420, quality, 0);
    JpegBytes bytes{TurboJpegBuffer(buffer), std::size_t(size)};
    if (status != 0) {
        return EncodeFailure{QString::fromUtf8(tjGetErrorStr2(compressor.get()))};
    }
    return bytes;
}

} // namespace kestrova
