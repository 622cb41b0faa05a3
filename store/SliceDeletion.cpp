#include "SliceDeletion.h"

#include "store/DeletionFollowUp.h"

#include "foundation/InstalledHook.h"
#include "foundation/Log.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unistd.h>

namespace kestrova {

namespace {

// Never destroyed: a deletion may still run on a worker while the process
// ends.
InstalledHook<SliceDeletion::Step> &stepHook() {
    static auto *installed = new InstalledHook<SliceDeletion::Step>;
    return *installed;
}

InstalledHook<const QString &> &afterDeletion() {
    static auto *installed = new InstalledHook<const QString &>;
    return *installed;
}

void reach(SliceDeletion::Step step) {
    stepHook().call(step);
}

Failure storeFailure(sqlite3 *db, const QString &what) {
    return Failure{QStringLiteral("The captures could not be %1.").arg(what),
                   sqlite::errorText(db)};
}

// Removes one name of a capture. A file that is already gone counts as removed.
struct Rollback {
    sqlite3 *db;
    bool active = true;
    ~Rollback() {
        if (active)
            sqlite::execute(db, "ROLLBACK");
    }
};

// The text index keeps a deleted line's words in its older segments until
// they are merged, and the write-ahead log keeps earlier versions of every
// page it wrote: merging the index into one segment drops them (the pages it
// frees are overwritten), and a checkpoint that empties the log drops the
// rest. Rows are already gone; what fails here is logged and retried at the
// next deletion.
void eraseTraces(sqlite3 *db) {
    if (sqlite::execute(db, "INSERT INTO tag_text(tag_text) VALUES('optimize')") != SQLITE_OK)
        logLine(QStringLiteral("The text index could not be merged after a deletion: ") +
                sqlite::errorText(db));
    sqlite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.isValid() || checkpoint.step() != SQLITE_ROW || checkpoint.int64(0) != 0)
        logLine(QStringLiteral("The index's log could not be emptied after a deletion; it "
                               "will be at the next one."));
}

} // namespace

void setDeletionFollowUp(DeletionFollowUp followUp) {
    afterDeletion().install(std::move(followUp));
}

void SliceDeletion::setStepHookForTesting(StepHook hook) {
    stepHook().install(std::move(hook));
}

Result<DeletionReport> SliceDeletion::run(const QString &storePath,
                                          const SliceSelection &selection) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle handle(raw);
    if (opened != SQLITE_OK)
        return storeFailure(raw, QStringLiteral("deleted: the index could not be opened"));
    sqlite3 *db = handle.get();
    sqlite3_busy_timeout(db, 10000);
    sqlite::execute(db, "PRAGMA foreign_keys=ON");
    // What is deleted is overwritten, not only unlinked from the b-trees:
    // the text and times of a deleted capture must not stay readable in the
    // file's free pages.
    sqlite::execute(db, "PRAGMA secure_delete=ON");

    if (sqlite::execute(db, "CREATE TEMP TABLE doomed(slice INTEGER PRIMARY KEY, "
                            "screenshot INTEGER, metadata INTEGER, timestamp INTEGER, uri TEXT)") !=
        SQLITE_OK)
        return storeFailure(db, QStringLiteral("deleted"));
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return storeFailure(db, QStringLiteral("deleted: the index is busy"));
    Rollback rollback{db};

    const char *pick = "INSERT INTO temp.doomed SELECT s.id, s.screenshot_id, s.metadata_id, "
                       "s.timestamp, sc.uri FROM slice s LEFT JOIN screenshot sc ON "
                       "sc.id = s.screenshot_id WHERE ";
    if (!selection.ids.empty()) {
        sqlite::Statement insert(db, (QByteArray(pick) + "s.id = ?").constData());
        for (qint64 id : selection.ids) {
            insert.reset();
            insert.bind(1, id);
            if (insert.step() != SQLITE_DONE)
                return storeFailure(db, QStringLiteral("deleted"));
        }
    } else {
        sqlite::Statement insert(db, (QByteArray(pick) +
                                      "s.timestamp IS NOT NULL AND s.timestamp >= ? AND "
                                      "s.timestamp < ?")
                                         .constData());
        insert.bind(1, selection.from.value_or(std::numeric_limits<qint64>::min()))
            .bind(2, selection.to.value_or(std::numeric_limits<qint64>::max()));
        if (insert.step() != SQLITE_DONE)
            return storeFailure(db, QStringLiteral("deleted"));
    }

    DeletionReport report;
    // Each file with the seconds of the rows that used it (nothing: no time).
    std::map<QString, std::set<std::optional<qint64>>> uris;
    {
        sqlite::Statement doomed(db,
                                 "SELECT slice, uri, timestamp FROM temp.doomed ORDER BY slice");
        while (doomed.step() == SQLITE_ROW) {
            report.sliceIds.push_back(doomed.int64(0));
            if (!doomed.isNull(1))
                uris[doomed.text(1)].insert(doomed.optionalInt64(2));
        }
    }
    reach(Step::rowsSelected);

    // A line that stayed on screen over many captures is stored once, with
    // one capture, and spans the times of all of them: it stays while any
    // capture inside its span stays. It moves to the earliest capture left
    // in its span, and every span touching a deleted capture shrinks to the
    // captures left in it. What no capture still shows goes with the rest.
    if (sqlite::execute(db, "CREATE INDEX temp.doomed_by_time ON doomed(timestamp)") != SQLITE_OK)
        return storeFailure(db, QStringLiteral("deleted"));
    const char *keepLines[] = {
        "UPDATE tag SET slice_id = coalesce((SELECT s.id FROM slice s WHERE s.timestamp >= "
        "tag.first_seen AND s.timestamp <= tag.last_seen AND s.id NOT IN (SELECT slice FROM "
        "temp.doomed) ORDER BY s.timestamp, s.id LIMIT 1), slice_id) "
        "WHERE slice_id IN (SELECT slice FROM temp.doomed) AND first_seen < last_seen",
        "UPDATE tag SET "
        "first_seen = coalesce((SELECT min(s.timestamp) FROM slice s WHERE s.timestamp >= "
        "tag.first_seen AND s.timestamp <= tag.last_seen AND s.id NOT IN (SELECT slice FROM "
        "temp.doomed)), first_seen), "
        "last_seen = coalesce((SELECT max(s.timestamp) FROM slice s WHERE s.timestamp >= "
        "tag.first_seen AND s.timestamp <= tag.last_seen AND s.id NOT IN (SELECT slice FROM "
        "temp.doomed)), last_seen) "
        "WHERE slice_id NOT IN (SELECT slice FROM temp.doomed) "
        "AND first_seen <= (SELECT max(timestamp) FROM temp.doomed) "
        "AND last_seen >= (SELECT min(timestamp) FROM temp.doomed) "
        "AND EXISTS (SELECT 1 FROM temp.doomed d WHERE d.timestamp >= tag.first_seen AND "
        "d.timestamp <= tag.last_seen)",
    };
    for (const char *sql : keepLines) {
        if (sqlite::execute(db, sql) != SQLITE_OK)
            return storeFailure(db, QStringLiteral("deleted"));
    }

    const char *removals[] = {
        "DELETE FROM tag WHERE slice_id IN (SELECT slice FROM temp.doomed)",
        "DELETE FROM slice WHERE id IN (SELECT slice FROM temp.doomed)",
        "DELETE FROM screenshot WHERE id IN (SELECT screenshot FROM temp.doomed)",
        "DELETE FROM metadata WHERE id IN (SELECT metadata FROM temp.doomed)",
    };
    for (const char *sql : removals) {
        if (sqlite::execute(db, sql) != SQLITE_OK)
            return storeFailure(db, QStringLiteral("deleted"));
    }

    // Two captures within one second share a file: it stays while a row
    // still uses it. Such rows share the second, so the timestamp index
    // finds them; a row without a time needs a full look.
    sqlite::Statement usedAt(db, "SELECT 1 FROM slice s JOIN screenshot sc ON sc.id = "
                                 "s.screenshot_id WHERE s.timestamp = ? AND sc.uri = ? LIMIT 1");
    sqlite::Statement usedAnywhere(db, "SELECT 1 FROM screenshot WHERE uri = ? LIMIT 1");
    // A row without a time may name any file; the index finds those rows too.
    sqlite::Statement usedUntimed(db, "SELECT 1 FROM slice s JOIN screenshot sc ON sc.id = "
                                      "s.screenshot_id WHERE s.timestamp IS NULL AND sc.uri = ? "
                                      "LIMIT 1");
    sqlite::Statement journal(db, "INSERT INTO deletion_journal(path) VALUES(?)");
    for (const auto &[uri, seconds] : uris) {
        const QUrl url(uri);
        if (!url.isLocalFile())
            continue;
        bool used = false;
        for (const std::optional<qint64> &second : seconds) {
            sqlite::Statement &query = second ? usedAt : usedAnywhere;
            query.reset();
            if (second)
                query.bind(1, *second).bind(2, uri);
            else
                query.bind(1, uri);
            const int status = query.step();
            if (status != SQLITE_ROW && status != SQLITE_DONE)
                return storeFailure(db, QStringLiteral("deleted"));
            used = used || status == SQLITE_ROW;
        }
        if (!used) {
            usedUntimed.reset();
            usedUntimed.bind(1, uri);
            const int status = usedUntimed.step();
            if (status != SQLITE_ROW && status != SQLITE_DONE)
                return storeFailure(db, QStringLiteral("deleted"));
            used = status == SQLITE_ROW;
        }
        if (used)
            continue;
        journal.reset();
        journal.bind(1, url.toLocalFile());
        if (journal.step() != SQLITE_DONE)
            return storeFailure(db, QStringLiteral("deleted"));
        report.files.push_back(url.toLocalFile());
    }
    if (sqlite::execute(db, "COMMIT") != SQLITE_OK)
        return storeFailure(db, QStringLiteral("deleted"));
    rollback.active = false;
    reach(Step::rowsCommitted);
    if (!report.sliceIds.empty())
        eraseTraces(db);

    for (const QString &path : report.files) {
        if (std::optional<QString> error = unlinkCapture(path)) {
            logLine(QStringLiteral("Could not remove %1: %2").arg(path, *error));
            report.notRemoved.push_back(path);
        }
        reach(Step::fileRemoved);
    }
    // A file that could not be removed stays in the journal for the next start.
    sqlite::Statement clear(db, "DELETE FROM deletion_journal WHERE path = ?");
    for (const QString &path : report.files) {
        if (std::find(report.notRemoved.begin(), report.notRemoved.end(), path) !=
            report.notRemoved.end())
            continue;
        clear.reset();
        clear.bind(1, path);
        clear.step();
    }
    reach(Step::journalCleared);
    logLine(QStringLiteral("Deleted %1 captures and %2 files.")
                .arg(report.sliceIds.size())
                .arg(report.files.size() - report.notRemoved.size()));
    if (!report.sliceIds.empty())
        afterDeletion().call(storePath);
    return report;
}

Result<int> SliceDeletion::finishInterrupted(sqlite3 *db) {
    std::vector<std::pair<qint64, QString>> entries;
    {
        sqlite::Statement pending(db, "SELECT id, path FROM deletion_journal ORDER BY id");
        if (!pending.isValid())
            return storeFailure(db, QStringLiteral("checked for an interrupted deletion"));
        while (pending.step() == SQLITE_ROW)
            entries.emplace_back(pending.int64(0), pending.text(1));
    }
    if (entries.empty())
        return 0;
    int removed = 0;
    sqlite::Statement clear(db, "DELETE FROM deletion_journal WHERE id = ?");
    for (const auto &[id, path] : entries) {
        if (std::optional<QString> error = unlinkCapture(path)) {
            logLine(QStringLiteral("Could not remove %1: %2").arg(path, *error));
            continue;
        }
        ++removed;
        clear.reset();
        clear.bind(1, id);
        clear.step();
    }
    logLine(QStringLiteral("Finished an interrupted deletion: %1 files removed.").arg(removed));
    return removed;
}

std::optional<QString> SliceDeletion::unlinkCapture(const QString &path) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace kestrova
