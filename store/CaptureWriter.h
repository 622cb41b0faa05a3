#pragma once

#include "foundation/MediaTime.h"
#include "foundation/Result.h"
#include "store/IndexFile.h"
#include "store/Slice.h"
#include "store/SliceDeletion.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace kestrova {

// Writes captures into the index. A capture whose write fails stays pending,
// in memory, and is written with the next write that succeeds; its file is
// already on disk and a start after a crash adopts it from there. Writing
// notices an index file that was deleted, replaced or damaged under it,
// recovers (see IndexFile) and tries once more. Owned by the thread that
// owns the IndexFile; nothing here is thread-safe.
class CaptureWriter {
public:
    // Told of each recovery, after the write that noticed it.
    using RecoveryListener = std::function<void(const IndexFile::Recovery &)>;
    CaptureWriter(IndexFile &file, RecoveryListener recovered);

    // The row of a capture saved now.
    static Slice captureSlice(const QUrl &url, const MediaTime &time,
                              const std::optional<RunningApplication> &application);
    // The row of a capture file found without one: its time comes from its
    // name and its application is unknown (left absent).
    static Slice foundSlice(const QUrl &url, qint64 second);

    // Adds `slices` to the pending ones and writes them all in one
    // transaction. Answers every row written, earlier pending ones first;
    // on failure they all stay pending, unless `keepOnFailure` is false, in
    // which case the ones given here are dropped again.
    Result<std::vector<Slice>> write(std::vector<Slice> slices, bool keepOnFailure = true);

    int pendingCount() const { return int(m_pending.size()); }
    // The file names of pending captures: they get their rows with the next
    // write and count as known.
    std::vector<QString> pendingFileNames() const;
    // Pending captures the selection covers are dropped with their files, so
    // a deletion the user asked for cannot come back through a later write.
    // Answers the files removed.
    std::vector<QString> dropPending(const SliceSelection &selection);

private:
    // One attempt; `status` receives SQLite's code of a failure.
    Result<std::vector<Slice>> writeOnce(int *status);

    IndexFile &m_file;
    RecoveryListener m_recovered;
    std::vector<Slice> m_pending;
};

} // namespace kestrova
