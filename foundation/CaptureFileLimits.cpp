#include "foundation/CaptureFileLimits.h"

#include <QFile>

namespace kestrova::capturelimits {

namespace {
QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f',
                           bytes < 10 * 1024 * 1024 ? 1 : 0);
}
} // namespace

Result<QByteArray> readFile(const QString &path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{
            QStringLiteral("The file %1 cannot be read: %2").arg(path, file.errorString())};
    auto tooLarge = [&](qint64 size) {
        return Failure{QStringLiteral("The file %1 is %2 MB, more than the %3 MB a capture can "
                                      "be; it is not read.")
                           .arg(path, megabytes(size), megabytes(limit))};
    };
    if (file.size() > limit)
        return tooLarge(file.size());
    QByteArray bytes = file.read(limit + 1);
    if (qint64(bytes.size()) > limit)
        return tooLarge(qMax<qint64>(file.size(), bytes.size()));
    if (bytes.isEmpty() && file.error() != QFileDevice::NoError)
        return Failure{
            QStringLiteral("The file %1 cannot be read: %2").arg(path, file.errorString())};
    return bytes;
}

Result<void> checkPictureSize(qint64 width, qint64 height) {
    if (width <= 0 || height <= 0)
        return Failure{QStringLiteral("The picture has an unusable size.")};
    if (width * height > maximumPixels)
        return Failure{QStringLiteral("The picture is %1 x %2 pixels, more than the %3 million a "
                                      "capture can have; it is not read.")
                           .arg(width)
                           .arg(height)
                           .arg(maximumPixels / 1000000)};
    return {};
}

} // namespace kestrova::capturelimits
