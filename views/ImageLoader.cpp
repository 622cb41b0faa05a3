#include "ImageLoader.h"

#include "foundation/ThreadHandOver.h"

#include "foundation/TurboJpeg.h"

#include "archive/CaptureBytes.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace kestrova {

namespace {

// The smallest of TurboJPEG's scaling factors that keeps the fitted image
// at or above the requested size, so the last smoothing step only shrinks.
tjscalingfactor scalingFor(int width, int height, QSize target) {
    const tjscalingfactor full{1, 1};
    if (target.isEmpty() || width <= 0 || height <= 0)
        return full;
    const double fit =
        std::min(double(target.width()) / double(width), double(target.height()) / double(height));
    if (fit >= 1.0)
        return full;
    int count = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&count);
    tjscalingfactor best = full;
    double bestValue = 1.0;
    for (int i = 0; factors != nullptr && i < count; ++i) {
        const double value = double(factors[i].num) / double(factors[i].denom);
        if (value >= fit && value < bestValue) {
            best = factors[i];
            bestValue = value;
        }
    }
    return best;
}

QImage decodeJpeg(const QByteArray &data, QSize target, bool *isJpeg) {
    *isJpeg = false;
    TurboJpegHandle handle = makeJpegDecompressor();
    if (!handle)
        return {};
    auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(data.constData()));
    const unsigned long size = static_cast<unsigned long>(data.size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling,
                            &colorspace) != 0)
        return {};
    *isJpeg = true;
    const tjscalingfactor factor = scalingFor(width, height, target);
    const int scaledWidth = TJSCALED(width, factor);
    const int scaledHeight = TJSCALED(height, factor);
    QImage image(scaledWidth, scaledHeight, QImage::Format_RGBX8888);
    if (image.isNull()) // too large to allocate
        return {};
    const int status = tjDecompress2(handle.get(), bytes, size, image.bits(), scaledWidth,
                                     int(image.bytesPerLine()), scaledHeight, TJPF_RGBX, 0);
    // A warning (e.g. a truncated file) still yields a usable picture.
    if (status != 0 && tjGetErrorCode(handle.get()) == TJERR_FATAL)
        return {};
    return image;
}

} // namespace

ImageLoader::ImageLoader(QObject *parent)
    : QObject(parent)
    , m_worker([this](quint64 id, Request request) {
        QString why;
        QImage image = decode(request.path, request.targetSize, &why);
        // Queued to this object's thread; dropped if the loader is destroyed
        // first (its worker joins this thread before it goes).
        QMetaObject::invokeMethod(
            this, handover::wrap([this, id, image = std::move(image), why = std::move(why)] {
                emit loaded(id, image, why);
            }),
            Qt::QueuedConnection);
    }) {}

ImageLoader::~ImageLoader() = default;

quint64 ImageLoader::request(const QString &path, QSize targetSize) {
    return m_worker.request(Request{path, targetSize});
}

QImage ImageLoader::decode(const QString &path, QSize targetSize) {
    return decode(path, targetSize, nullptr);
}

QImage ImageLoader::decode(const QString &path, QSize targetSize, QString *why) {
    // A compacted capture goes from its archive's picture to the view's size
    // in one pass, without a JPEG made and read back on the way.
    if (!path.isEmpty() && !QFileInfo::exists(path)) {
        Result<YuvPicture> picture = capturebytes::archivedPicture(path);
        if (picture) {
            QSize size(picture->width(), picture->height());
            if (!targetSize.isEmpty() &&
                (size.width() > targetSize.width() || size.height() > targetSize.height()))
                size.scale(targetSize, Qt::KeepAspectRatio);
            QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
            if (!image.isNull() && picture->toBgrx(image.bits(), int(image.bytesPerLine()),
                                                   image.width(), image.height()))
                return image;
        }
        // Not compacted after all (or no longer): the file's path below says
        // what is wrong.
    }
    // The capture's file, or its picture from the archive it was compacted into.
    Result<QByteArray> bytes = capturebytes::read(path);
    if (!bytes) {
        // A compacted capture's failure is its archive's, which the user can
        // find and judge; a plain file's keeps the views' generic text.
        if (why != nullptr) {
            const Result<std::optional<ArchivedFrame>> archived = capturebytes::archivedFrame(path);
            if (archived && archived->has_value())
                *why = bytes.failure().message;
        }
        return {};
    }
    const QByteArray data = std::move(bytes).value();
    bool isJpeg = false;
    QImage image = decodeJpeg(data, targetSize, &isJpeg);
    if (isJpeg)
        return image;
    image = QImage::fromData(data);
    if (image.isNull() || targetSize.isEmpty() ||
        (image.width() <= targetSize.width() && image.height() <= targetSize.height()))
        return image;
    return image.scaled(targetSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace kestrova
