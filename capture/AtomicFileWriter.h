#pragma once

#include "capture/CaptureFolderHandle.h"
#include "foundation/Result.h"

#include <QString>

#include <cstddef>
#include <optional>

namespace kestrova {

// Writes a file so that readers only ever see the old file or the complete new
// one: the bytes go to a hidden temporary file beside the target, are flushed
// to disk and then renamed over it. The result is readable by its owner only
// (0600), since screenshots hold whatever the user had on screen. On failure
// the temporary file is removed and the target is left as it was.
class AtomicFileWriter {
public:
    // On failure, the cause in words a person can act on ("the disk is
    // full") as `message`, and a sentence naming the file and the cause as
    // `detail`.
    static Result<void> store(const QString &path, const void *data, std::size_t size);

    // Writes a capture of `captureSecond` into `folder` the same way, but puts
    // it in place under the first free capture name (capturefiles) rather
    // than replacing anything. Answers the path it took.
    static Result<QString> storeCapture(const CaptureFolderHandle &folder, qint64 captureSecond,
                                        const void *data, std::size_t size);
};

} // namespace kestrova
