#pragma once

#include "foundation/Result.h"
#include "store/Sqlite.h"
#include "textindex/PageReader.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace kestrova::textindex {

// How far the indexer got with a slice, kept in the store across restarts.
enum class TextState { unread = 0, read = 1, unreadable = 2 };

// A capture waiting to be read.
struct UnreadSlice {
    qint64 id = 0;
    std::optional<qint64> timestamp;
    std::optional<QUrl> file;
};

// The indexer's own connection to the store file: it writes text while the
// main thread's connection goes on saving captures (WAL lets both proceed;
// each write waits briefly for the other's transaction instead of failing).
class TextIndexStore {
public:
    static Result<TextIndexStore> open(const QString &storePath);

    // The newest captures not read yet, newest first.
    Result<std::vector<UnreadSlice>> newestUnread(int limit);
    Result<qint64> unreadCount();

    // Records the reading of one slice in one transaction: new lines become
    // tags (their ids are written into `lines`), carried lines stretch their
    // tag's time span to `timestamp`, and the slice is marked read. A slice
    // deleted meanwhile is left alone.
    Result<void> recordReading(const UnreadSlice &slice, std::vector<PageLine> &lines);
    Result<void> markUnreadable(qint64 sliceId);

    sqlite3 *handle() const { return m_db.get(); }

private:
    explicit TextIndexStore(sqlite::DatabaseHandle db)
        : m_db(std::move(db)) {}
    Failure failure(const QString &message) const;

    sqlite::DatabaseHandle m_db;
};

// The text of a tag's region as stored: "x,y,width,height" in capture pixels.
QString rectText(const QRect &box);
std::optional<QRect> rectFromText(const QString &text);

// The store schema that added the text of the captures.
constexpr int firstSchemaWithText = 4;

// Tag ids begin with their capture second, so the text index lists them
// newest first and by time range without sorting.
constexpr qint64 tagIdsPerSecond = 65536;

} // namespace kestrova::textindex
