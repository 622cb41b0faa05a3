#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrova {

// Which index a capture file was written for, kept inside the file as a JPEG
// comment. Two data folders (two indexes) may be pointed at one capture
// folder; when one of them finds files it has no row for, it takes only
// those written for itself (or for no index in particular: files from before
// marks existed) and leaves the other's alone. The mark is a digest of the
// index file's path, so an index lost and made anew at the same place takes
// all its captures back, and a file copied out of the folder tells nothing
// about where its owner keeps its data.
namespace captureowner {

// The mark of the index at `indexPath` (16 hex digits).
QByteArray markOf(const QString &indexPath);
// The comment segment that carries `mark`.
QByteArray segment(const QByteArray &mark);
// The mark in the first bytes of a capture file; nothing when it has none.
std::optional<QByteArray> read(const QByteArray &head);
// How much of a file's beginning read() needs: the mark is put first.
constexpr int headBytes = 256;

} // namespace captureowner

} // namespace kestrova
