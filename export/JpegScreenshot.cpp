#include "export/JpegScreenshot.h"

#include "archive/CaptureBytes.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <utility>

namespace kestrova {

namespace {

// TurboJPEG answers -1 both for fatal errors and for warnings about damaged
// data it decoded past; only the former means there is no picture.
bool decodedAPicture(int status, void *decompressor) {
    return status == 0 || tjGetErrorCode(decompressor) == TJERR_WARNING;
}

} // namespace

std::optional<JpegScreenshot> JpegScreenshot::read(const QUrl &url, void *decompressor,
                                                   bool *claimedTooLarge) {
    if (claimedTooLarge != nullptr)
        *claimedTooLarge = false;
    if (!url.isLocalFile() || decompressor == nullptr)
        return std::nullopt;
    // A compacted capture: its archive picture as it is.
    const QString path = url.toLocalFile();
    if (!QFileInfo::exists(path)) {
        Result<std::optional<ArchivedFrame>> where = capturebytes::archivedFrame(path);
        Result<YuvPicture> picture = capturebytes::archivedPicture(path);
        if (!where || !where->has_value() || !picture)
            return std::nullopt;
        JpegScreenshot shot;
        shot.m_frameKey =
            QFile::encodeName((*where)->archive) + '#' + QByteArray::number((*where)->frame);
        shot.m_width = picture->width();
        shot.m_height = picture->height();
        shot.m_subsampling = TJSAMP_420;
        shot.m_picture = std::make_shared<const YuvPicture>(std::move(picture).value());
        return shot;
    }
    // The capture's file (never a huge one read whole), or its picture from
    // the archive it was compacted into meanwhile.
    Result<QByteArray> bytes = capturebytes::read(path);
    if (!bytes)
        return std::nullopt;
    JpegScreenshot shot;
    shot.m_bytes = std::move(bytes).value();
    if (shot.m_bytes.isEmpty())
        return std::nullopt;
    int colorspace = 0;
    if (tjDecompressHeader3(decompressor,
                            reinterpret_cast<const unsigned char *>(shot.m_bytes.constData()),
                            static_cast<unsigned long>(shot.m_bytes.size()), &shot.m_width,
                            &shot.m_height, &shot.m_subsampling, &colorspace) != 0)
        return std::nullopt;
    if (shot.m_width <= 0 || shot.m_height <= 0)
        return std::nullopt;
    if (shot.m_width > maximumSide || shot.m_height > maximumSide) {
        if (claimedTooLarge != nullptr)
            *claimedTooLarge = true;
        return std::nullopt;
    }
    return shot;
}

const QByteArray &JpegScreenshot::jpeg() const {
    if (!m_picture)
        return m_bytes;
    if (!m_made) {
        TurboJpegHandle compressor = makeJpegCompressor();
        Result<QByteArray> made =
            m_picture->toJpeg(compressor.get(), capturebytes::madeJpegQuality);
        m_made = std::make_shared<QByteArray>(made ? std::move(made).value() : QByteArray());
    }
    return *m_made;
}

QByteArray JpegScreenshot::bytes() const {
    return jpeg();
}

bool JpegScreenshot::decodeToPlanes(void *decompressor, unsigned char *planes[3],
                                    int strides[3]) const {
    if (m_picture && m_eighths == 8) {
        const AVFrame *frame = m_picture->frame();
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? m_height : (m_height + 1) / 2;
            const int bytes = plane == 0 ? m_width : (m_width + 1) / 2;
            for (int row = 0; row < rows; ++row)
                std::memcpy(planes[plane] + std::ptrdiff_t(row) * strides[plane],
                            frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane],
                            std::size_t(bytes));
        }
        return true;
    }
    const QByteArray &bytes = jpeg();
    const int status = tjDecompressToYUVPlanes(
        decompressor, reinterpret_cast<const unsigned char *>(bytes.constData()),
        static_cast<unsigned long>(bytes.size()), planes, width(), strides, height(), 0);
    return decodedAPicture(status, decompressor);
}

bool JpegScreenshot::decodeToRgbx(void *decompressor, unsigned char *pixels, int strideBytes,
                                  Decoding decoding) const {
    if (m_picture) {
        // B, G, R, X from the planes (scaled on the way when asked), then
        // red and blue swapped into place.
        if (!m_picture->toBgrx(pixels, strideBytes, width(), height()))
            return false;
        for (int row = 0; row < height(); ++row) {
            unsigned char *pixel = pixels + std::ptrdiff_t(row) * strideBytes;
            for (int x = 0; x < width(); ++x, pixel += 4)
                std::swap(pixel[0], pixel[2]);
        }
        return true;
    }
    const bool complete = decoding == Decoding::complete;
    const int status =
        tjDecompress2(decompressor, reinterpret_cast<const unsigned char *>(m_bytes.constData()),
                      static_cast<unsigned long>(m_bytes.size()), pixels, width(), strideBytes,
                      height(), TJPF_RGBX, complete ? TJFLAG_STOPONWARNING : 0);
    return complete ? status == 0 : decodedAPicture(status, decompressor);
}

} // namespace kestrova
