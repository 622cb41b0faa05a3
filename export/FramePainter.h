#pragma once

#include "export/JpegScreenshot.h"
#include "media/LibavHandles.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrova {

// Draws screenshots over the canvas of a movie frame, lower-left corners
// together: a larger screenshot is cut at its right and top edges, a smaller
// one leaves the canvas showing to its right and above. Output frames are
// limited-range 4:2:0, the movie's format. One painter per thread.
class FramePainter {
public:
    using CanvasSource = std::function<const AVFrame *()>;

    FramePainter(int width, int height);

    // Draws `screenshot` over the canvas into `output` (already allocated at
    // the painter's size). `canvas` is asked for only when the screenshot does
    // not cover the whole frame. False when the screenshot cannot be decoded or
    // the canvas is missing; `output` is then undefined.
    bool paint(const JpegScreenshot &screenshot, const CanvasSource &canvas, AVFrame *output);
    // Whether `screenshot` hides the canvas: it has the movie's size and
    // 4:2:0 planes, which are then the frame's after a range change alone.
    bool covers(const JpegScreenshot &screenshot) const;
    // Decodes a screenshot that covers() the frame into `output`, no canvas
    // needed: what paint() does for one, callable ahead of the frame.
    bool paintCovering(const JpegScreenshot &screenshot, AVFrame *output);
    // The canvas alone.
    static bool copyCanvas(const AVFrame *canvas, AVFrame *output);

    void *decompressor() const { return m_decompressor.get(); }

private:
    bool paintOver(const JpegScreenshot &screenshot, const AVFrame *canvas, AVFrame *output);

    int m_width;
    int m_height;
    TurboJpegHandle m_decompressor;
    // JPEG's full-range samples to video's limited range, per kind of plane.
    std::array<uint8_t, 256> m_lumaRange{};
    std::array<uint8_t, 256> m_chromaRange{};
    std::vector<uint8_t> m_canvasRgb;
    std::vector<uint8_t> m_screenshotRgb;
};

} // namespace kestrova
