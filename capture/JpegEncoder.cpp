#include "JpegEncoder.h"

namespace kestrova {

namespace {

constexpr int subsampling = TJSAMP_420;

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

JpegEncoder &JpegEncoder::forCurrentThread() {
    thread_local JpegEncoder encoder;
    return encoder;
}

std::variant<JpegView, EncodeFailure> JpegEncoder::encode(const Frame &frame) {
    if (!frame.isValid())
        return EncodeFailure{QStringLiteral("The image to encode is empty")};
    if (!m_compressor) {
        m_compressor = makeJpegCompressor();
        if (!m_compressor)
            return EncodeFailure{QString::fromUtf8(tjGetErrorStr2(nullptr))};
    }
    // The worst case for this size, so that TurboJPEG never reallocates.
    const unsigned long needed = tjBufSize(frame.width, frame.height, subsampling);
    if (needed == static_cast<unsigned long>(-1))
        return EncodeFailure{QString::fromUtf8(tjGetErrorStr2(nullptr))};
    if (needed > m_capacity) {
        m_buffer.reset(tjAlloc(int(needed)));
        m_capacity = m_buffer ? needed : 0;
        if (!m_buffer)
            return EncodeFailure{QStringLiteral("Out of memory for a %1×%2 JPEG")
                                     .arg(frame.width)
                                     .arg(frame.height)};
    }

    unsigned char *output = m_buffer.get();
    unsigned long size = m_capacity;
    if (tjCompress2(m_compressor.get(), frame.pixels, frame.width, frame.strideBytes, frame.height,
                    turboPixelFormat(frame.layout), &output, &size, subsampling, quality,
                    TJFLAG_NOREALLOC) != 0)
        return EncodeFailure{QString::fromUtf8(tjGetErrorStr2(m_compressor.get()))};
    return JpegView{output, std::size_t(size)};
}

} // namespace kestrova
