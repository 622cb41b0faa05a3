#include "archive/ArchivePruning.h"

#include "archive/ArchiveReader.h"
#include "archive/GatedArchive.h"
#include "foundation/Log.h"
#include "store/DeletionFollowUp.h"
#include "store/SliceDeletion.h"
#include "store/Sqlite.h"

#include <QFile>
#include <QFileInfo>

#include <vector>

#include <unistd.h>

namespace kestrova::archivepruning {

namespace {

Failure storeFailure(sqlite3 *db) {
    return Failure{QStringLiteral("The archives could not be tidied."), sqlite::errorText(db)};
}

QString newName(const QString &path) {
    QString stem = path;
    if (stem.endsWith(QLatin1String(".mkv")))
        stem.chop(4);
    QString candidate;
    for (int n = 2;; ++n) {
        candidate = stem + QStringLiteral("-%1.mkv").arg(n);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

void removeJournalled(sqlite3 *db, const QString &path) {
    if (!SliceDeletion::unlinkCapture(path)) {
        sqlite::Statement clear(db, "DELETE FROM deletion_journal WHERE path = ?");
        clear.bind(1, path);
        clear.step();
    }
}

// Rows name no frame of `path` any more: the file goes.
Result<void> removeArchive(sqlite3 *db, const QString &path) {
    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return storeFailure(db);
    sqlite::Statement unlist(db, "DELETE FROM archive_file WHERE path = ?");
    unlist.bind(1, path);
    sqlite::Statement journal(db, "INSERT INTO deletion_journal(path) VALUES(?)");
    journal.bind(1, path);
    if (unlist.step() != SQLITE_DONE || journal.step() != SQLITE_DONE ||
        sqlite::execute(db, "COMMIT") != SQLITE_OK) {
        Failure failure = storeFailure(db);
        sqlite::execute(db, "ROLLBACK");
        return failure;
    }
    removeJournalled(db, path);
    return {};
}

Result<void> rewrite(sqlite3 *db, const QString &path, const std::vector<int> &kept,
                     const ArchiveCodec &codec) {
    const QString target = newName(path);
    qint64 journalId = 0;
    {
        sqlite::Statement journal(db, "INSERT INTO archive_journal(path) VALUES(?)");
        journal.bind(1, target);
        if (journal.step() != SQLITE_DONE)
            return storeFailure(db);
        journalId = sqlite3_last_insert_rowid(db);
    }
    auto giveUp = [&](Failure failure) {
        ::unlink(QFile::encodeName(target).constData());
        sqlite::Statement clear(db, "DELETE FROM archive_journal WHERE id = ?");
        clear.bind(1, journalId);
        clear.step();
        return failure;
    };

    Result<std::unique_ptr<ArchiveReader>> old = ArchiveReader::open(path);
    if (!old)
        return giveUp(old.failure());
    // Written from the old archive's pictures and checked against them, the
    // pictures under the target written again with more bits.
    GatedArchive::Source source;
    source.count = int(kept.size());
    source.width = (*old)->width();
    source.height = (*old)->height();
    source.timeMs = [&](int index) {
        return (*old)->frameTimeMs(kept[std::size_t(index)]);
    };
    source.picture = [&](int index) {
        return (*old)->picture(kept[std::size_t(index)]);
    };
    GatedArchive::Hooks hooks;
    hooks.retrying = [&target](const QString &why) {
        logLine(QStringLiteral("Writing the archive %1 again: %2").arg(target, why));
    };
    if (Result<GatedArchive::Outcome> written = GatedArchive::write(target, source, codec, hooks);
        !written)
        return giveUp(written.failure());

    if (sqlite::execute(db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return giveUp(storeFailure(db));
    auto fail = [&] {
        Failure failure = storeFailure(db);
        sqlite::execute(db, "ROLLBACK");
        return giveUp(failure);
    };
    sqlite::Statement move(db, "UPDATE screenshot SET archive = ?, frame = ? WHERE archive = ? "
                               "AND frame = ?");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        move.reset();
        move.bind(1, target).bind(2, qint64(i)).bind(3, path).bind(4, qint64(kept[i]));
        if (move.step() != SQLITE_DONE)
            return fail();
    }
    sqlite::Statement unlist(db, "DELETE FROM archive_file WHERE path = ?");
    unlist.bind(1, path);
    Result<qint64> digest = ArchiveReader::digestOf(target);
    if (!digest) {
        sqlite::execute(db, "ROLLBACK");
        return giveUp(digest.failure());
    }
    sqlite::Statement list(db, "INSERT INTO archive_file(path, frames, digest) VALUES(?, ?, ?)");
    list.bind(1, target).bind(2, qint64(kept.size())).bind(3, *digest);
    sqlite::Statement journal(db, "INSERT INTO deletion_journal(path) VALUES(?)");
    journal.bind(1, path);
    sqlite::Statement clear(db, "DELETE FROM archive_journal WHERE id = ?");
    clear.bind(1, journalId);
    if (unlist.step() != SQLITE_DONE || list.step() != SQLITE_DONE ||
        journal.step() != SQLITE_DONE || clear.step() != SQLITE_DONE ||
        sqlite::execute(db, "COMMIT") != SQLITE_OK)
        return fail();
    removeJournalled(db, path);
    return {};
}

} // namespace

Result<Report> run(const QString &storePath, const ArchiveCodec &codec) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle handle(raw);
    if (opened != SQLITE_OK)
        return storeFailure(raw);
    sqlite3 *db = handle.get();
    sqlite3_busy_timeout(db, 10000);

    std::vector<std::pair<QString, qint64>> thinned;
    {
        sqlite::Statement query(
            db, "SELECT a.path, a.frames, (SELECT count(DISTINCT frame) FROM screenshot WHERE "
                "archive = a.path) AS used FROM archive_file a WHERE used < a.frames");
        if (!query.isValid())
            return storeFailure(db);
        while (query.step() == SQLITE_ROW)
            thinned.emplace_back(query.text(0), query.int64(2));
    }
    Report report;
    sqlite::Statement frames(db, "SELECT DISTINCT frame FROM screenshot WHERE archive = ? ORDER "
                                 "BY frame");
    for (const auto &[path, used] : thinned) {
        if (used == 0) {
            if (Result<void> removed = removeArchive(db, path); !removed)
                return removed.failure();
            ++report.removed;
            continue;
        }
        std::vector<int> kept;
        frames.reset();
        frames.bind(1, path);
        while (frames.step() == SQLITE_ROW)
            kept.push_back(int(frames.int64(0)));
        if (Result<void> done = rewrite(db, path, kept, codec); !done) {
            logLine(QStringLiteral("Could not take deleted captures out of %1: %2")
                        .arg(path, done.failure().describe()));
            return done.failure();
        }
        ++report.rewritten;
    }
    if (report.rewritten + report.removed > 0)
        logLine(QStringLiteral("Took deleted captures out of %1 archives, removed %2.")
                    .arg(report.rewritten)
                    .arg(report.removed));
    return report;
}

void runAfterEveryDeletion() {
    setDeletionFollowUp([](const QString &storePath) {
        if (Result<Report> done = run(storePath); !done)
            logLine(done.failure().describe());
    });
}

} // namespace kestrova::archivepruning
