#pragma once

#include "foundation/Result.h"
#include "store/Sqlite.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kestrova {

// Which captures to delete: those taken in [from, to) (either end open), or
// the ones with the given ids.
struct SliceSelection {
    std::optional<qint64> from;
    std::optional<qint64> to;
    std::vector<qint64> ids;

    static SliceSelection between(std::optional<qint64> from, std::optional<qint64> to) {
        return SliceSelection{from, to, {}};
    }
    static SliceSelection one(qint64 id) {
        return SliceSelection{std::nullopt, std::nullopt, {id}};
    }
};

struct DeletionReport {
    std::vector<qint64> sliceIds;    // rows removed from the index
    std::vector<QString> files;      // capture files removed (or already gone)
    std::vector<QString> notRemoved; // files that could not be unlinked; logged
};

// Deletes captures, rows and files together, so that a crash at any point
// leaves the store and the capture folder consistent once the store is next
// opened:
//  1. one transaction removes the rows (slice, screenshot, metadata, tags)
//     and writes the files that no remaining row uses into the deletion
//     journal;
//  2. the journal's files are unlinked (only that name: another name of the
//     same bytes keeps them);
//  3. the journal is cleared.
// A crash before 1 commits changes nothing; after it, the rows are gone and
// the journal names every file still to remove, which
// finishInterruptedDeletions() does at the next start, before anything
// looks for files without a row. No row ever points to a removed file.
//
// Works on a connection of its own, so it may run on any thread.
class SliceDeletion {
public:
    enum class Step { rowsSelected, rowsCommitted, fileRemoved, journalCleared };
    // Called at each step (fileRemoved once per file): the injection point
    // of the crash tests.
    using StepHook = std::function<void(Step)>;
    static void setStepHookForTesting(StepHook hook);

    static Result<DeletionReport> run(const QString &storePath, const SliceSelection &selection);
    // Finishes what a crash interrupted: removes the journal's files, then
    // the journal. Answers how many files it removed.
    static Result<int> finishInterrupted(sqlite3 *db);
    // Removes this one name of a capture file (a hard-linked twin keeps the
    // bytes); a file already gone counts as removed. Answers why not.
    static std::optional<QString> unlinkCapture(const QString &path);

    // The schema step that adds the journal.
    static constexpr const char *journalSchema = R"sql(
    CREATE TABLE deletion_journal (
        id INTEGER PRIMARY KEY,
        path TEXT NOT NULL
    );
    )sql";
};

} // namespace kestrova
