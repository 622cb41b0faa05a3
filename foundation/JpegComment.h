#pragma once

#include <QByteArray>

#include <cstddef>
#include <optional>

namespace kestrova {

// Text kept inside a JPEG file in comment segments (COM), each starting with
// a tag naming what it holds. Viewers and decoders skip them, and they stay
// with the file wherever it is copied.
namespace jpegcomment {

// The longest text one segment holds: its length field counts itself too.
constexpr int largestText = 65533;

// The comment segment (marker included) for `text`, cut at largestText.
QByteArray segment(const QByteArray &text);

// Puts `segment` right after the start of the JPEG in `buffer` (`size` bytes
// used of `capacity`); the new size, or nothing when it does not fit or
// `buffer` is no JPEG.
std::optional<std::size_t> insert(unsigned char *buffer, std::size_t size, std::size_t capacity,
                                  const QByteArray &segment);

// The text after `tag` of the first comment starting with it, among the
// segments before the picture data; nothing when there is none. `jpeg` may
// be only the beginning of a file: a segment cut off at its end is not read.
std::optional<QByteArray> find(const QByteArray &jpeg, const QByteArray &tag);

} // namespace jpegcomment

} // namespace kestrova
