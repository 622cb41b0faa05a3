#pragma once

#include "foundation/Result.h"
#include "media/LibavHandles.h"

#include <QByteArray>

namespace kestrova {

// A picture as archives hold it: full-range 8-bit YCbCr 4:2:0 (the JPEG
// capture's own planes, so nothing is converted on the way in), at an even
// width and height.
class YuvPicture {
public:
    // Decodes a JPEG capture. Files of other subsamplings are converted;
    // odd sizes and data no picture comes out of fail with a reason.
    static Result<YuvPicture> fromJpeg(const QByteArray &jpeg, void *decompressor);
    // A picture sharing the planes of a decoded frame (no copy).
    static Result<YuvPicture> fromFrame(const AVFrame *frame);
    static Result<YuvPicture> blank(int width, int height);

    int width() const { return m_frame->width; }
    int height() const { return m_frame->height; }
    const AVFrame *frame() const { return m_frame.get(); }
    AVFrame *frame() { return m_frame.get(); }

    // Peak signal-to-noise ratio in dB over all three planes against a
    // picture of the same size; 100 for identical pictures, 0 for sizes that
    // differ.
    double psnr(const YuvPicture &other) const;
    // The picture as a JPEG at `quality` (4:2:0, like the captures).
    Result<QByteArray> toJpeg(void *compressor, int quality = 90) const;
    // 8-bit B, G, R, X rows (QImage's RGB32 layout) of `strideBytes` each.
    bool toBgrx(uint8_t *pixels, int strideBytes) const;
    // The same at another size (`width` x `height`), scaled on the way: a
    // picture for a view smaller than the capture costs one pass.
    bool toBgrx(uint8_t *pixels, int strideBytes, int width, int height) const;

private:
    explicit YuvPicture(libav::Frame frame)
        : m_frame(std::move(frame)) {}
    libav::Frame m_frame;
};

} // namespace kestrova
