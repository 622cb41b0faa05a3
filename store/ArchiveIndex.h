#pragma once

#include "foundation/Result.h"
#include "store/Sqlite.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace kestrova {

// Where an archived capture's pixels live. A screenshot row keeps its
// original file name (`uri`); once compacted it also names the archive file
// and the frame in it, and the JPEG is gone. Frame numbers count from 0 in
// time order; hard-linked twins share one frame.
struct ArchivedFrame {
    QString archive; // absolute path of the archive file
    int frame = 0;
    bool operator==(const ArchivedFrame &) const = default;
};

namespace archiveindex {

// The schema step that adds the archive columns and the compaction journal.
// A journal row names an archive being written: it exists from before the
// first byte until the transaction that points the rows at the archive, which
// removes it. One left at start-up is a compaction cut short.
// `archive_file` lists every archive with its number of frames (one whose
// rows name fewer frames held captures since deleted, and is written again
// without them) and the digest of its bytes (XXH3, 64 bits) as written: an
// archive whose bytes changed since is damaged.
constexpr const char *schema = R"sql(
    ALTER TABLE screenshot ADD COLUMN archive TEXT;
    ALTER TABLE screenshot ADD COLUMN frame INTEGER;
    CREATE INDEX screenshot_archived ON screenshot(uri) WHERE archive IS NOT NULL;
    CREATE INDEX screenshot_by_archive ON screenshot(archive, frame) WHERE archive IS NOT NULL;
    CREATE TABLE archive_journal (
        id INTEGER PRIMARY KEY,
        path TEXT NOT NULL
    );
    CREATE TABLE archive_file (
        path TEXT PRIMARY KEY,
        frames INTEGER NOT NULL,
        digest INTEGER
    );
    )sql";

// Rolls back compactions a crash cut short: each journalled archive no row
// points at is removed (its captures are still JPEG files), then the journal
// row. Answers how many archives it removed.
Result<int> finishInterrupted(sqlite3 *db);

// The digest the archive at `path` had when it was written; nothing when
// the index does not list it.
Result<std::optional<qint64>> recordedDigest(sqlite3 *db, const QString &path);

// The archive frame holding the capture first saved as `uri`; nothing when
// the capture is (still) a JPEG file.
Result<std::optional<ArchivedFrame>> lookup(sqlite3 *db, const QUrl &uri);

} // namespace archiveindex

} // namespace kestrova
