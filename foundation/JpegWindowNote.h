#pragma once

#include <QByteArray>
#include <QRect>

#include <cstddef>
#include <optional>
#include <vector>

namespace kestrova {

// Where the windows were on a capture, kept inside its JPEG file as a
// comment: the text reader reads a capture long after it was taken, from the
// file alone, and reads each window as a page of its own. Only rectangles
// are kept (top-most first), never titles or names: the file holds no more
// than its pixels show.
class JpegWindowNote {
public:
    // The comment segment (marker included) for these windows.
    static QByteArray segment(const std::vector<QRect> &windows);
    // Puts `note` right after the start of the JPEG in `buffer` (`size`
    // bytes used of `capacity`); the new size, or nothing when it does not fit.
    static std::optional<std::size_t> insert(unsigned char *buffer, std::size_t size,
                                             std::size_t capacity, const QByteArray &note);
    // The windows noted in a JPEG file's bytes; nothing when it has no note
    // (a capture of a source that cannot list windows, or an older one).
    static std::optional<std::vector<QRect>> read(const QByteArray &jpeg);
};

} // namespace kestrova
