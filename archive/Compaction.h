#pragma once

#include "archive/ArchiveCodec.h"
#include "foundation/Result.h"

#include <QString>

#include <atomic>
#include <functional>
#include <vector>

namespace kestrova {

// Moves captures taken before a time from their JPEG files into archives,
// one per hour of capture time (and per screen size within it), beside the
// JPEGs. Only captures whose text has been read are taken. For each archive:
//  1. the archive's name goes into the compaction journal (committed);
//  2. the distinct pictures are written (hard-linked twins once), the file
//     finished and synced;
//  3. the archive is decoded back frame by frame against each JPEG; the
//     pictures under minimumArchivePsnr are written again with more bits
//     (GatedArchive), and pictures still under it, or any damage, give the
//     archive up;
//  4. one transaction points the rows at their frames, puts the JPEGs no
//     other row needs into the deletion journal and clears the compaction
//     journal;
//  5. the JPEGs are removed and their deletion journal rows cleared.
// A crash before 4 leaves every capture a JPEG and the next start removes the
// journalled archive; after 4, every row reads from the archive and the next
// start removes the JPEGs left. A full disk or any failure before 4 removes
// the archive at once. Runs on the calling thread with a connection of its
// own, one archive in memory at a time; one compaction per index at a time.
class Compaction {
public:
    enum class Step {
        journalled,      // the archive's journal row is committed
        pictureWritten,  // one picture went into the archive
        archiveWritten,  // finished and synced
        archiveVerified, // decoded back against every JPEG
        rowsCommitted,   // rows point at the archive
        fileRemoved,     // one JPEG removed
        journalCleared,  // the JPEGs' deletion journal rows cleared
    };
    using StepHook = std::function<void(Step)>;
    static void setStepHookForTesting(StepHook hook);

    struct Options {
        // Captures taken before this second (since the epoch) are compacted.
        qint64 before = 0;
        // Plan only: count what would be compacted, write nothing.
        bool dryRun = false;
        ArchiveCodec codec = ArchiveCodec::standard();
        // Lowers the calling thread to idle CPU and I/O priority.
        bool idlePriority = true;
        // Called after each capture written, with how many of `total`.
        std::function<void(qint64 done, qint64 total)> progress;
        // Stops between archives when set.
        const std::atomic<bool> *cancel = nullptr;
    };
    struct Report {
        qint64 captures = 0;    // rows now read from an archive (or that would be)
        qint64 files = 0;       // distinct JPEG files they were in
        qint64 bytesBefore = 0; // those files' size
        qint64 bytesAfter = 0;  // the archives' size (dry run: nothing written, 0)
        std::vector<QString> archives;
        // Archives given up on (their captures stay JPEG files), with why.
        std::vector<Failure> problems;
    };

    // Fails when the index cannot be used, another compaction of it runs
    // ("Another compaction is running."), or the disk filled up; problems
    // with single archives go into the report and the rest goes on.
    static Result<Report> run(const QString &storePath, const Options &options);

    // The file whose lock one compaction per index holds.
    static QString lockFilePath(const QString &storePath);
};

} // namespace kestrova
