#include "export/FramePainter.h"

#include "export/YuvConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrova {

namespace {

// The range change as (v * factor + 4 * quarterOffset) >> 12, which gives
// exactly the rounded values of the tables for every v; the tables serve the
// ends of rows and builds without SSE2.
struct RangeScale {
    int16_t factor;
    int16_t quarterOffset;
};
constexpr RangeScale lumaScale{3518, 16887};
constexpr RangeScale chromaScale{3598, 16447};

void toLimitedRange(uint8_t *row, int count, const std::array<uint8_t, 256> &table,
                    RangeScale scale) {
    int x = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_set1_epi16(scale.quarterOffset);
    const __m128i weights = _mm_set1_epi32(int(uint32_t(uint16_t(scale.factor)) | (4u << 16)));
    auto half = [&](__m128i samples) {
        const __m128i low =
            _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(samples, offset), weights), 12);
        const __m128i high =
            _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(samples, offset), weights), 12);
        return _mm_packs_epi32(low, high);
    };
    for (; x + 16 <= count; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
        const __m128i scaled = _mm_packus_epi16(half(_mm_unpacklo_epi8(bytes, zero)),
                                                half(_mm_unpackhi_epi8(bytes, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), scaled);
    }
#else
    (void)scale;
#endif
    for (; x < count; ++x)
        row[x] = table[row[x]];
}

} // namespace

FramePainter::FramePainter(int width, int height)
    : m_width(width)
    , m_height(height)
    , m_decompressor(makeJpegDecompressor()) {
    for (int v = 0; v < 256; ++v) {
        m_lumaRange[std::size_t(v)] = uint8_t(std::lround(16.0 + v * 219.0 / 255.0));
        m_chromaRange[std::size_t(v)] = uint8_t(std::lround(128.0 + (v - 128) * 224.0 / 255.0));
    }
}

bool FramePainter::paint(const JpegScreenshot &screenshot, const CanvasSource &canvas,
                         AVFrame *output) {
    if (!m_decompressor)
        return false;
    // The usual case: a screenshot of the movie's size hides the canvas, and
    // its own 4:2:0 planes only need their range changed.
    if (covers(screenshot))
        return paintCovering(screenshot, output);
    const AVFrame *background = canvas();
    if (background == nullptr)
        return false;
    return paintOver(screenshot, background, output);
}

bool FramePainter::covers(const JpegScreenshot &screenshot) const {
    return screenshot.width() == m_width && screenshot.height() == m_height &&
           screenshot.subsampling() == TJSAMP_420;
}

bool FramePainter::paintCovering(const JpegScreenshot &screenshot, AVFrame *output) {
    if (!m_decompressor)
        return false;
    unsigned char *planes[3] = {output->data[0], output->data[1], output->data[2]};
    int strides[3] = {output->linesize[0], output->linesize[1], output->linesize[2]};
    if (!screenshot.decodeToPlanes(m_decompressor.get(), planes, strides))
        return false;
    const int chromaWidth = (m_width + 1) / 2;
    const int chromaHeight = (m_height + 1) / 2;
    for (int y = 0; y < m_height; ++y)
        toLimitedRange(output->data[0] + std::ptrdiff_t(y) * output->linesize[0], m_width,
                       m_lumaRange, lumaScale);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < chromaHeight; ++y)
            toLimitedRange(output->data[plane] + std::ptrdiff_t(y) * output->linesize[plane],
                           chromaWidth, m_chromaRange, chromaScale);
    }
    return true;
}

bool FramePainter::paintOver(const JpegScreenshot &screenshot, const AVFrame *canvas,
                             AVFrame *output) {
    if (canvas->width != m_width || canvas->height != m_height)
        return false;
    const int rgbStride = m_width * 4;
    m_canvasRgb.resize(std::size_t(rgbStride) * std::size_t(m_height));
    if (!yuv::toRgbx(canvas, m_canvasRgb.data(), rgbStride))
        return false;

    const int shotStride = screenshot.width() * 4;
    m_screenshotRgb.resize(std::size_t(shotStride) * std::size_t(screenshot.height()));
    if (!screenshot.decodeToRgbx(m_decompressor.get(), m_screenshotRgb.data(), shotStride))
        return false;

    // Rows count from the top in memory; the corners meet at the bottom.
    const int copyWidth = std::min(screenshot.width(), m_width) * 4;
    const int topRow = m_height - screenshot.height();
    for (int row = std::max(0, -topRow); row < screenshot.height(); ++row) {
        std::memcpy(m_canvasRgb.data() + std::ptrdiff_t(topRow + row) * rgbStride,
                    m_screenshotRgb.data() + std::ptrdiff_t(row) * shotStride,
                    std::size_t(copyWidth));
    }
    yuv::fromRgbx(m_canvasRgb.data(), rgbStride, output);
    // Keep a large odd screenshot's buffer from outliving its frame.
    if (m_screenshotRgb.capacity() > m_canvasRgb.capacity() * 2)
        std::vector<uint8_t>().swap(m_screenshotRgb);
    return true;
}

bool FramePainter::copyCanvas(const AVFrame *canvas, AVFrame *output) {
    if (canvas == nullptr || canvas->width != output->width || canvas->height != output->height ||
        canvas->format != output->format)
        return false;
    return av_frame_copy(output, canvas) >= 0;
}

} // namespace kestrova
