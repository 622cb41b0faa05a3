#include "CaptureOwner.h"

#include "foundation/JpegComment.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace kestrova::captureowner {

namespace {
const QByteArray tag = QByteArrayLiteral("kestrova-index:");
} // namespace

QByteArray markOf(const QString &indexPath) {
    // The same file reached through a link is the same index.
    const QFileInfo file(indexPath);
    const QString canonical = file.canonicalFilePath();
    const QByteArray path = (canonical.isEmpty() ? file.absoluteFilePath() : canonical).toUtf8();
    return QCryptographicHash::hash(path, QCryptographicHash::Sha256).left(8).toHex();
}

QByteArray segment(const QByteArray &mark) {
    return jpegcomment::segment(tag + mark);
}

std::optional<QByteArray> read(const QByteArray &head) {
    return jpegcomment::find(head, tag);
}

} // namespace kestrova::captureowner
