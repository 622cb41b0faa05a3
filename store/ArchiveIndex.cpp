#include "store/ArchiveIndex.h"

#include "foundation/Log.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrova::archiveindex {

Result<int> finishInterrupted(sqlite3 *db) {
    std::vector<std::pair<qint64, QString>> entries;
    {
        sqlite::Statement pending(db, "SELECT id, path FROM archive_journal ORDER BY id");
        if (!pending.isValid())
            return Failure{QStringLiteral("An interrupted compaction could not be checked."),
                           sqlite::errorText(db)};
        while (pending.step() == SQLITE_ROW)
            entries.emplace_back(pending.int64(0), pending.text(1));
    }
    int removed = 0;
    sqlite::Statement used(db, "SELECT 1 FROM screenshot WHERE archive = ? LIMIT 1");
    sqlite::Statement clear(db, "DELETE FROM archive_journal WHERE id = ?");
    for (const auto &[id, path] : entries) {
        used.reset();
        used.bind(1, path);
        // Rows point at it only if the commit happened, which clears the
        // journal in the same transaction; never remove pixels a row needs.
        if (used.step() != SQLITE_ROW) {
            if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
                logLine(QStringLiteral("Could not remove the unfinished archive %1: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
                continue;
            }
            ++removed;
        }
        clear.reset();
        clear.bind(1, id);
        clear.step();
    }
    if (!entries.empty())
        logLine(QStringLiteral("Rolled back an interrupted compaction: %1 archives removed.")
                    .arg(removed));
    return removed;
}

Result<std::optional<qint64>> recordedDigest(sqlite3 *db, const QString &path) {
    sqlite::Statement query(db, "SELECT digest FROM archive_file WHERE path = ?");
    if (!query.isValid())
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(db)};
    query.bind(1, path);
    const int status = query.step();
    if (status == SQLITE_DONE)
        return std::optional<qint64>();
    if (status != SQLITE_ROW)
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(db)};
    return query.optionalInt64(0);
}

Result<std::optional<ArchivedFrame>> lookup(sqlite3 *db, const QUrl &uri) {
    sqlite::Statement query(db, "SELECT archive, frame FROM screenshot WHERE uri = ? AND "
                                "archive IS NOT NULL LIMIT 1");
    if (!query.isValid())
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(db)};
    query.bind(1, uri.toString());
    const int status = query.step();
    if (status == SQLITE_DONE)
        return std::optional<ArchivedFrame>();
    if (status != SQLITE_ROW)
        return Failure{QStringLiteral("The index could not be read."), sqlite::errorText(db)};
    return std::optional<ArchivedFrame>(ArchivedFrame{query.text(0), int(query.int64(1))});
}

} // namespace kestrova::archiveindex
