#include "foundation/JpegWindowNote.h"

#include "foundation/JpegComment.h"

#include <QList>

namespace kestrova {

namespace {

const QByteArray tag = QByteArrayLiteral("kestrova-windows:");

} // namespace

QByteArray JpegWindowNote::segment(const std::vector<QRect> &windows) {
    QByteArray text = tag;
    for (const QRect &rect : windows) {
        const QByteArray entry = QByteArray::number(rect.x()) + ',' + QByteArray::number(rect.y()) +
                                 ',' + QByteArray::number(rect.width()) + ',' +
                                 QByteArray::number(rect.height()) + ';';
        if (text.size() + entry.size() > jpegcomment::largestText)
            break; // the rest lie under the ones kept: read with the desktop
        text += entry;
    }
    return jpegcomment::segment(text);
}

std::optional<std::size_t> JpegWindowNote::insert(unsigned char *buffer, std::size_t size,
                                                  std::size_t capacity, const QByteArray &note) {
    return jpegcomment::insert(buffer, size, capacity, note);
}

std::optional<std::vector<QRect>> JpegWindowNote::read(const QByteArray &jpeg) {
    const std::optional<QByteArray> text = jpegcomment::find(jpeg, tag);
    if (!text)
        return std::nullopt;
    std::vector<QRect> windows;
    for (const QByteArray &entry : text->split(';')) {
        const QList<QByteArray> parts = entry.split(',');
        if (parts.size() != 4)
            continue;
        bool ok[4] = {};
        const QRect rect(parts[0].toInt(&ok[0]), parts[1].toInt(&ok[1]), parts[2].toInt(&ok[2]),
                         parts[3].toInt(&ok[3]));
        if (ok[0] && ok[1] && ok[2] && ok[3] && rect.isValid())
            windows.push_back(rect);
    }
    return windows;
}

} // namespace kestrova
