#include "export/JpegScreenshot.h"

#include "archive/CaptureBytes.h"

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
    // The capture's file (never a huge one read whole), or its picture from
    // the archive it was compacted into.
    Result<QByteArray> bytes = capturebytes::read(url.toLocalFile());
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

bool JpegScreenshot::decodeToPlanes(void *decompressor, unsigned char *planes[3],
                                    int strides[3]) const {
    const int status = tjDecompressToYUVPlanes(
        decompressor, reinterpret_cast<const unsigned char *>(m_bytes.constData()),
        static_cast<unsigned long>(m_bytes.size()), planes, width(), strides, height(), 0);
    return decodedAPicture(status, decompressor);
}

bool JpegScreenshot::decodeToRgbx(void *decompressor, unsigned char *pixels, int strideBytes,
                                  Decoding decoding) const {
    const bool complete = decoding == Decoding::complete;
    const int status =
        tjDecompress2(decompressor, reinterpret_cast<const unsigned char *>(m_bytes.constData()),
                      static_cast<unsigned long>(m_bytes.size()), pixels, width(), strideBytes,
                      height(), TJPF_RGBX, complete ? TJFLAG_STOPONWARNING : 0);
    return complete ? status == 0 : decodedAPicture(status, decompressor);
}

} // namespace kestrova
