#pragma once

#include "archive/YuvPicture.h"
#include "foundation/Result.h"
#include "store/ArchiveIndex.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace kestrova {

// The one way to the pixels of a capture, whether it is still its JPEG file
// or was compacted into an archive: every view, the export and the commands
// read captures through here by the name they were saved under.
namespace capturebytes {

// Quality of the JPEGs made from archive frames: above the captures' own, so
// the copy loses nothing visible to the eye that the archive kept.
constexpr int madeJpegQuality = 90;

// The JPEG bytes of the capture saved as `path`: the file's own bytes while
// it exists; once compacted, a JPEG made from its archive frame. Fails with a
// sentence when the file is gone and no archive holds it ("The screenshot
// “…” can't be read.") or when its archive is damaged ("The archive “…” is
// damaged."). `storePath` names the index to ask (empty: the standard one).
// Keeps the last archives used open on the calling thread, so stepping
// through neighbours decodes one picture each.
Result<QByteArray> read(const QString &path, const QString &storePath = {});

// The decoded picture of the capture saved as `path` from its archive, for
// what shows it on screen and needs pixels, not a file (no JPEG is made on
// the way). Fails as read() does, and with "can't be read" when `path` was
// never compacted. Same open archives as read().
Result<YuvPicture> archivedPicture(const QString &path, const QString &storePath = {});

// Where the capture saved as `path` lives when it was compacted; nothing
// while it is a JPEG file.
Result<std::optional<ArchivedFrame>> archivedFrame(const QString &path,
                                                   const QString &storePath = {});

// Where to find the capture `file` names, in words for a terminal or a
// script: its file path while the file exists, "ARCHIVE frame N" once it was
// compacted, the address itself for what is no local file, "-" for none.
QString locationText(const std::optional<QUrl> &file, const QString &storePath = {});

// A file holding the capture saved as `path`, for what needs one (drag-out,
// the clipboard's file, opening in another program): `path` itself while it
// exists; once compacted, a JPEG made from the archive under the capture's
// own file name in a private folder of this session (`folder`, empty: the
// runtime folder's kestrova/captures), written anew each time.
Result<QString> shareableFile(const QString &path, const QString &storePath = {},
                              const QString &folder = {});

// The index asked when no store path is given: the standard one unless set
// (tests and tools with an index elsewhere). Any thread.
void setStorePath(const QString &storePath);

// Closes the calling thread's archives and index connection (for tests that
// remove their folders, and before a thread ends early).
void forgetOpenArchives();

} // namespace capturebytes

} // namespace kestrova
