#include "JpegEncoder.h"

#include "foundation/JpegComment.h"
#include "foundation/JpegWindowNote.h"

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

std::variant<JpegView, EncodeFailure> JpegEncoder::encode(const Frame &frame,
                                                          const QByteArray &extraSegment) {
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
    std::size_t length = size;
    if (frame.windowsKnown) {
        // The text reader reads each window on its own, later, from the file.
        std::vector<QRect> rects;
        rects.reserve(frame.windows.size());
        for (const VisibleWindow &window : frame.windows) {
            if (!window.vanishing)
                rects.push_back(window.rect);
        }
        if (auto noted =
                JpegWindowNote::insert(output, length, m_capacity, JpegWindowNote::segment(rects)))
            length = *noted;
    }
    // Inserted last, so it comes first: read from a file's first bytes.
    if (!extraSegment.isEmpty()) {
        if (auto marked = jpegcomment::insert(output, length, m_capacity, extraSegment))
            length = *marked;
    }
    return JpegView{output, length};
}

} // namespace kestrova
