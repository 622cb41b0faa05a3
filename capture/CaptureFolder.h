#pragma once

#include "foundation/Result.h"

#include <QString>

namespace kestrova {

// Makes sure the capture folder ("Kestrova" inside the working folder) is a
// real folder of ours before anything is written into it. Refused: a symbolic
// link (it could lead the captures into any folder), something that is not a
// folder, a folder of another user. A folder of ours that others can read or
// write is tightened to 0700: it holds everything that was on screen.
// Nothing there yet is fine; it is created when the first capture is saved.
// A plain file in its place is left to fail the write (as it always did);
// refuseFileInTheWay() says so up front, for the terminal's checks.
Result<void> checkCaptureFolder(const QString &path);
Result<void> refuseFileInTheWay(const QString &path);

// Why a capture folder at `path` is refused, in the words above.
Failure symbolicLinkRefusal(const QString &path);
Failure otherUsersFolderRefusal(const QString &path);

} // namespace kestrova
