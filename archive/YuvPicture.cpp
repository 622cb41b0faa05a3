#include "archive/YuvPicture.h"

#include "foundation/TurboJpeg.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>
#include <vector>

namespace kestrova {

namespace {

struct ScaleDeleter {
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};
using ScaleContext = std::unique_ptr<SwsContext, ScaleDeleter>;

// Full-range BT.601 on both sides: what JPEG files hold.
void useJpegRange(SwsContext *context) {
    const int *coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
}

bool decodedAPicture(int status, void *decompressor) {
    return status == 0 || tjGetErrorCode(decompressor) == TJERR_WARNING;
}

} // namespace

Result<YuvPicture> YuvPicture::blank(int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0)
        return Failure{QStringLiteral("A %1 x %2 picture cannot be archived: only even sizes can.")
                           .arg(width)
                           .arg(height)};
    libav::Frame frame = libav::makeFrame();
    if (!frame)
        return Failure{QStringLiteral("Out of memory for a picture.")};
    frame->format = AV_PIX_FMT_YUV420P;
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->width = width;
    frame->height = height;
    if (const int status = av_frame_get_buffer(frame.get(), 0); status < 0)
        return Failure{QStringLiteral("Out of memory for a picture."), libav::errorText(status)};
    return YuvPicture(std::move(frame));
}

Result<YuvPicture> YuvPicture::fromJpeg(const QByteArray &jpeg, void *decompressor) {
    const auto *data = reinterpret_cast<const unsigned char *>(jpeg.constData());
    const auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (jpeg.isEmpty() || tjDecompressHeader3(decompressor, data, size, &width, &height,
                                              &subsampling, &colorspace) != 0)
        return Failure{QStringLiteral("The capture is not a JPEG picture."),
                       QString::fromUtf8(tjGetErrorStr2(decompressor))};
    Result<YuvPicture> picture = blank(width, height);
    if (!picture)
        return picture;
    AVFrame *frame = picture->frame();
    if (subsampling == TJSAMP_420 && colorspace == TJCS_YCbCr) {
        unsigned char *planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
        int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
        if (!decodedAPicture(tjDecompressToYUVPlanes(decompressor, data, size, planes, width,
                                                     strides, height, 0),
                             decompressor))
            return Failure{QStringLiteral("The capture's picture cannot be decoded."),
                           QString::fromUtf8(tjGetErrorStr2(decompressor))};
        return picture;
    }
    // Other layouts go through RGB, as the scrubber would show them.
    const int stride = width * 4;
    std::vector<uint8_t> pixels(std::size_t(stride) * std::size_t(height));
    if (!decodedAPicture(tjDecompress2(decompressor, data, size, pixels.data(), width, stride,
                                       height, TJPF_BGRX, 0),
                         decompressor))
        return Failure{QStringLiteral("The capture's picture cannot be decoded."),
                       QString::fromUtf8(tjGetErrorStr2(decompressor))};
    ScaleContext scale(sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height,
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scale)
        return Failure{QStringLiteral("Out of memory for a picture.")};
    useJpegRange(scale.get());
    const uint8_t *source[1] = {pixels.data()};
    const int sourceStride[1] = {stride};
    sws_scale(scale.get(), source, sourceStride, 0, height, frame->data, frame->linesize);
    return picture;
}

Result<YuvPicture> YuvPicture::fromFrame(const AVFrame *decoded) {
    if (decoded->format != AV_PIX_FMT_YUV420P && decoded->format != AV_PIX_FMT_YUVJ420P)
        return Failure{QStringLiteral("The archive holds pictures of an unknown layout.")};
    libav::Frame frame = libav::makeFrame();
    if (!frame || av_frame_ref(frame.get(), decoded) < 0)
        return Failure{QStringLiteral("Out of memory for a picture.")};
    frame->format = AV_PIX_FMT_YUV420P;
    return YuvPicture(std::move(frame));
}

double YuvPicture::psnr(const YuvPicture &other) const {
    if (width() != other.width() || height() != other.height())
        return 0;
    double squaredError = 0;
    double samples = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? width() : width() / 2;
        const int h = plane == 0 ? height() : height() / 2;
        const AVFrame *a = frame();
        const AVFrame *b = other.frame();
        for (int y = 0; y < h; ++y) {
            const uint8_t *rowA = a->data[plane] + std::ptrdiff_t(y) * a->linesize[plane];
            const uint8_t *rowB = b->data[plane] + std::ptrdiff_t(y) * b->linesize[plane];
            int64_t rowError = 0;
            for (int x = 0; x < w; ++x) {
                const int d = int(rowA[x]) - int(rowB[x]);
                rowError += d * d;
            }
            squaredError += double(rowError);
        }
        samples += double(w) * h;
    }
    if (squaredError == 0)
        return 100;
    return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

Result<QByteArray> YuvPicture::toJpeg(void *compressor, int quality) const {
    const unsigned char *planes[3] = {frame()->data[0], frame()->data[1], frame()->data[2]};
    int strides[3] = {frame()->linesize[0], frame()->linesize[1], frame()->linesize[2]};
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(compressor, planes, width(), strides, height(), TJSAMP_420, &buffer,
                                &size, quality, 0) != 0) {
        TurboJpegBuffer owned(buffer);
        return Failure{QStringLiteral("The picture cannot be written as a JPEG."),
                       QString::fromUtf8(tjGetErrorStr2(compressor))};
    }
    TurboJpegBuffer owned(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
}

bool YuvPicture::toBgrx(uint8_t *pixels, int strideBytes) const {
    return toBgrx(pixels, strideBytes, width(), height());
}

bool YuvPicture::toBgrx(uint8_t *pixels, int strideBytes, int targetWidth, int targetHeight) const {
    // Area averaging when shrinking keeps small text legible.
    const int flags = targetWidth < width() ? SWS_AREA : SWS_BILINEAR;
    ScaleContext scale(sws_getContext(width(), height(), AV_PIX_FMT_YUV420P, targetWidth,
                                      targetHeight, AV_PIX_FMT_BGR0, flags, nullptr, nullptr,
                                      nullptr));
    if (!scale)
        return false;
    useJpegRange(scale.get());
    uint8_t *target[1] = {pixels};
    const int targetStride[1] = {strideBytes};
    return sws_scale(scale.get(), frame()->data, frame()->linesize, 0, height(), target,
                     targetStride) == targetHeight;
}

} // namespace kestrova
