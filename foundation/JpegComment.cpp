#include "foundation/JpegComment.h"

#include <cstring>

namespace kestrova::jpegcomment {

QByteArray segment(const QByteArray &text) {
    const QByteArray kept = text.left(largestText);
    QByteArray segment("\xff\xfe", 2);
    const int length = int(kept.size()) + 2;
    segment += char(length >> 8);
    segment += char(length & 0xff);
    return segment + kept;
}

std::optional<std::size_t> insert(unsigned char *buffer, std::size_t size, std::size_t capacity,
                                  const QByteArray &segment) {
    if (size < 2 || buffer[0] != 0xff || buffer[1] != 0xd8 ||
        size + std::size_t(segment.size()) > capacity)
        return std::nullopt;
    std::memmove(buffer + 2 + segment.size(), buffer + 2, size - 2);
    std::memcpy(buffer + 2, segment.constData(), std::size_t(segment.size()));
    return size + std::size_t(segment.size());
}

std::optional<QByteArray> find(const QByteArray &jpeg, const QByteArray &tag) {
    // Segments before the picture data: marker, length, body.
    qsizetype at = 2;
    if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xff || uchar(jpeg[1]) != 0xd8)
        return std::nullopt;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xff) {
        const uchar marker = uchar(jpeg[at + 1]);
        const int length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        if (marker == 0xda || length < 2 || at + 2 + length > jpeg.size())
            return std::nullopt; // the picture data begins, or the bytes end
        if (marker == 0xfe) {
            const QByteArray text = jpeg.mid(at + 4, length - 2);
            if (text.startsWith(tag))
                return text.mid(tag.size());
        }
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace kestrova::jpegcomment
