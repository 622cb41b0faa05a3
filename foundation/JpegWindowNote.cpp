#include "foundation/JpegWindowNote.h"

#include <QList>

#include <cstring>

namespace kestrova {

namespace {

const QByteArray tag = QByteArrayLiteral("kestrova-windows:");
// A comment segment's length field counts itself and the text.
constexpr int largestText = 65533;

} // namespace

QByteArray JpegWindowNote::segment(const std::vector<QRect> &windows) {
    QByteArray text = tag;
    for (const QRect &rect : windows) {
        const QByteArray entry = QByteArray::number(rect.x()) + ',' + QByteArray::number(rect.y()) +
                                 ',' + QByteArray::number(rect.width()) + ',' +
                                 QByteArray::number(rect.height()) + ';';
        if (text.size() + entry.size() > largestText)
            break; // the rest lie under the ones kept: read with the desktop
        text += entry;
    }
    QByteArray segment("\xff\xfe", 2);
    const int length = int(text.size()) + 2;
    segment += char(length >> 8);
    segment += char(length & 0xff);
    return segment + text;
}

std::optional<std::size_t> JpegWindowNote::insert(unsigned char *buffer, std::size_t size,
                                                  std::size_t capacity, const QByteArray &note) {
    if (size < 2 || buffer[0] != 0xff || buffer[1] != 0xd8 ||
        size + std::size_t(note.size()) > capacity)
        return std::nullopt;
    std::memmove(buffer + 2 + note.size(), buffer + 2, size - 2);
    std::memcpy(buffer + 2, note.constData(), std::size_t(note.size()));
    return size + std::size_t(note.size());
}

std::optional<std::vector<QRect>> JpegWindowNote::read(const QByteArray &jpeg) {
    // Segments before the picture data: marker, length, body.
    qsizetype at = 2;
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xff || uchar(jpeg[1]) != 0xd8)
        return std::nullopt;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xff) {
        const uchar marker = uchar(jpeg[at + 1]);
        const int length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        if (marker == 0xda || length < 2 || at + 2 + length > jpeg.size())
            return std::nullopt; // the picture data begins: no note
        if (marker == 0xfe) {
            const QByteArray text = jpeg.mid(at + 4, length - 2);
            if (text.startsWith(tag)) {
                std::vector<QRect> windows;
                for (const QByteArray &entry : text.mid(tag.size()).split(';')) {
                    const QList<QByteArray> parts = entry.split(',');
                    if (parts.size() != 4)
                        continue;
                    bool ok[4] = {};
                    const QRect rect(parts[0].toInt(&ok[0]), parts[1].toInt(&ok[1]),
                                     parts[2].toInt(&ok[2]), parts[3].toInt(&ok[3]));
                    if (ok[0] && ok[1] && ok[2] && ok[3] && rect.isValid())
                        windows.push_back(rect);
                }
                return windows;
            }
        }
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace kestrova
