#include "export/FramePainter.h"

#include "export/YuvConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrova {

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
    if (screenshot.width() == m_width && screenshot.height() == m_height &&
        screenshot.subsampling() == TJSAMP_420)
        return paintCovering(screenshot, output);
    const AVFrame *background = canvas();
    if (background == nullptr)
        return false;
    return paintOver(screenshot, background, output);
}

bool FramePainter::paintCovering(const JpegScreenshot &screenshot, AVFrame *output) {
    unsigned char *planes[3] = {output->data[0], output->data[1], output->data[2]};
    int strides[3] = {output->linesize[0], output->linesize[1], output->linesize[2]};
    if (!screenshot.decodeToPlanes(m_decompressor.get(), planes, strides))
        return false;
    const int chromaWidth = (m_width + 1) / 2;
    const int chromaHeight = (m_height + 1) / 2;
    for (int y = 0; y < m_height; ++y) {
        uint8_t *row = output->data[0] + std::ptrdiff_t(y) * output->linesize[0];
        for (int x = 0; x < m_width; ++x)
            row[x] = m_lumaRange[row[x]];
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < chromaHeight; ++y) {
            uint8_t *row = output->data[plane] + std::ptrdiff_t(y) * output->linesize[plane];
            for (int x = 0; x < chromaWidth; ++x)
                row[x] = m_chromaRange[row[x]];
        }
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
