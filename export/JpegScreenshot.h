#pragma once

#include "archive/YuvPicture.h"
#include "foundation/TurboJpeg.h"

#include <QByteArray>
#include <QUrl>

#include <memory>
#include <optional>

namespace kestrova {

// One screenshot file read into memory with its JPEG header parsed. Pixels are
// decoded on demand, straight into the caller's buffers, so no full-size copy
// of the picture is kept. A compacted capture is its archive picture instead,
// whose planes are copied out as they are: no JPEG is made and decoded again
// on the way, so an archived day exports about as fast as a day of files.
class JpegScreenshot {
public:
    // Larger sides are taken for damage: no screen gives more (8K is 7680 x
    // 4320), and decoding what such a header claims could exhaust memory.
    static constexpr int maximumSide = 8192;

    // Nothing when the URL is not a local file, the file cannot be read or is
    // larger than a capture can be (it is then not read), or it is not a JPEG
    // of a sensible size; `claimedTooLarge` then tells the last
    // case apart. `decompressor` is only used for this call.
    static std::optional<JpegScreenshot> read(const QUrl &url, void *decompressor,
                                              bool *claimedTooLarge = nullptr);

    // The picture's size as it is decoded: its own, or shrunk by scaleBy().
    int width() const { return (m_width * m_eighths + 7) / 8; }
    int height() const { return (m_height * m_eighths + 7) / 8; }
    // Decodes it shrunk to `eighths` (1 to 8) of its size from here on, as
    // the JPEG decoder does it directly (at a fraction of the work).
    void scaleBy(int eighths) { m_eighths = eighths < 1 ? 1 : eighths > 8 ? 8 : eighths; }
    // TJSAMP_* of the file's chroma planes.
    int subsampling() const { return m_subsampling; }
    // The file's contents (a JPEG made from the archive picture for a
    // compacted capture).
    QByteArray bytes() const;
    // What tells two screenshots apart without decoding them: the file's
    // bytes, or the archive and frame of a compacted capture (twins share
    // one frame).
    const QByteArray &fingerprint() const { return m_picture ? m_frameKey : m_bytes; }

    // Decodes into full-range YCbCr planes of the file's own subsampling.
    // `planes` and `strides` describe Y, Cb, Cr. Fails only on data so broken
    // that no picture comes out; damage TurboJPEG can decode past is accepted.
    bool decodeToPlanes(void *decompressor, unsigned char *planes[3], int strides[3]) const;
    // Decodes into 8-bit R, G, B, X rows of `strideBytes` each. With
    // `complete`, damage TurboJPEG would decode past fails too.
    enum class Decoding { pastDamage, complete };
    bool decodeToRgbx(void *decompressor, unsigned char *pixels, int strideBytes,
                      Decoding decoding = Decoding::pastDamage) const;

private:
    // The JPEG bytes to decode: the file's, or made once from the archive
    // picture for what its planes cannot give directly (a scaled decode).
    const QByteArray &jpeg() const;

    QByteArray m_bytes;
    // Shared by copies; set for a compacted capture, whose m_bytes are made
    // only when needed.
    std::shared_ptr<const YuvPicture> m_picture;
    QByteArray m_frameKey;
    mutable std::shared_ptr<QByteArray> m_made;
    int m_width = 0;
    int m_height = 0;
    int m_subsampling = 0;
    int m_eighths = 8;
};

} // namespace kestrova
