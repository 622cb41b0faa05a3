#include "store/SliceQueries.h"

#include "store/Sqlite.h"

#include <algorithm>
#include <map>

namespace kestrova {

namespace slicespans {
qint64 spanOf(std::optional<qint64> timestamp) {
    if (!timestamp)
        return noTimestampSpan;
    const qint64 t = *timestamp;
    return t >= 0 ? t / spanSeconds : (t + 1) / spanSeconds - 1;
}
} // namespace slicespans

namespace {

constexpr const char *selectSlices =
    "SELECT s.id, s.timestamp, s.day, sc.id, sc.uri, m.id, m.active_application "
    "FROM slice s "
    "LEFT JOIN screenshot sc ON sc.id = s.screenshot_id "
    "LEFT JOIN metadata m ON m.id = s.metadata_id ";

// A read transaction, so that the statements inside it see one snapshot.
// Ends with the object; a read needs no commit to keep anything.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3 *db)
        : m_db(db)
        , m_open(sqlite::execute(db, "BEGIN") == SQLITE_OK) {}
    ~ReadTransaction() {
        if (m_open)
            sqlite::execute(m_db, "COMMIT");
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    sqlite3 *m_db;
    bool m_open;
};

// The spans on `db`; nothing when a read fails. Reading stops once the spans
// read hold `limit` captures.
std::optional<std::vector<SliceSpan>> readSpans(sqlite3 *db, std::optional<qint64> since,
                                                qint64 limit) {
    using namespace slicespans;
    std::vector<SliceSpan> spans;
    qint64 after = noTimestampSpan;
    if (since) {
        // Only the span `since` falls in is partly in range: count it from the index.
        const qint64 first = spanOf(since);
        sqlite::Statement partial(db, "SELECT count(*) FROM slice WHERE timestamp >= ? AND "
                                      "timestamp < ?");
        if (!partial.isValid())
            return std::nullopt;
        partial.bind(1, *since).bind(2, (first + 1) * spanSeconds);
        if (partial.step() != SQLITE_ROW)
            return std::nullopt;
        if (const qint64 count = partial.int64(0); count > 0)
            spans.push_back({first, count});
        after = first;
    }
    sqlite::Statement statement(
        db, since ? "SELECT span, count FROM slice_span WHERE span > ? ORDER BY span"
                  : "SELECT span, count FROM slice_span WHERE span >= ? ORDER BY span");
    if (!statement.isValid())
        return std::nullopt;
    statement.bind(1, after);
    qint64 total = spans.empty() ? 0 : spans.front().count;
    int status = SQLITE_ROW;
    while (total < limit && (status = statement.step()) == SQLITE_ROW) {
        if (const qint64 count = statement.int64(1); count > 0) {
            spans.push_back({statement.int64(0), count});
            total += count;
        }
    }
    if (status != SQLITE_DONE && status != SQLITE_ROW)
        return std::nullopt;
    return spans;
}

} // namespace

Failure SliceQueries::readFailure() const {
    return Failure{QStringLiteral("The index of captures can’t be read."), sqlite::errorText(m_db)};
}

Result<std::vector<Slice>> SliceQueries::run(const char *sql, const std::vector<qint64> &values,
                                             qint64 expectedRows) const {
    sqlite::Statement statement(m_db, sql);
    if (!statement.isValid())
        return readFailure();
    for (size_t i = 0; i < values.size(); ++i)
        statement.bind(int(i + 1), values[i]);
    std::vector<Slice> result;
    result.reserve(size_t(std::max<qint64>(expectedRows, 0)));
    // A day's rows share their day string and a handful of application names:
    // share one copy of each instead of decoding it again for every row.
    QByteArray lastDayBytes;
    QString lastDay;
    std::map<QByteArray, QString> applications;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW) {
        Slice slice;
        slice.id = statement.int64(0);
        slice.timestamp = statement.optionalInt64(1);
        if (!statement.isNull(2)) {
            const QByteArray bytes = statement.rawText(2);
            if (bytes != lastDayBytes) {
                lastDayBytes = QByteArray(bytes.constData(), bytes.size());
                lastDay = QString::fromUtf8(lastDayBytes);
            }
            slice.day = lastDay;
        }
        if (!statement.isNull(3)) {
            Screenshot screenshot{statement.int64(3), std::nullopt};
            if (!statement.isNull(4))
                // Tolerant parsing is about twice as fast; the text is what we wrote.
                screenshot.uri = QUrl(QString::fromUtf8(statement.rawText(4)), QUrl::TolerantMode);
            slice.screenshot = std::move(screenshot);
        }
        if (!statement.isNull(5)) {
            Metadata metadata{statement.int64(5), std::nullopt};
            if (!statement.isNull(6)) {
                const QByteArray bytes = statement.rawText(6);
                auto it = applications.find(bytes);
                if (it == applications.end())
                    it = applications
                             .emplace(QByteArray(bytes.constData(), bytes.size()),
                                      QString::fromUtf8(bytes))
                             .first;
                metadata.activeApplication = it->second;
            }
            slice.metadata = std::move(metadata);
        }
        result.push_back(std::move(slice));
    }
    if (status != SQLITE_DONE)
        return readFailure();
    return result;
}

Result<std::vector<Slice>> SliceQueries::between(qint64 start, qint64 end) const {
    ReadTransaction snapshot(m_db);
    // Counting first (index only) spares a day's worth of regrowing.
    sqlite::Statement count(m_db, "SELECT count(*) FROM slice WHERE timestamp IS NOT NULL AND "
                                  "timestamp >= ? AND timestamp <= ?");
    qint64 expected = 0;
    if (count.isValid()) {
        count.bind(1, start).bind(2, end);
        if (count.step() == SQLITE_ROW)
            expected = count.int64(0);
    }
    const QByteArray sql = QByteArray(selectSlices) +
                           "WHERE s.timestamp IS NOT NULL AND s.timestamp >= ? AND "
                           "s.timestamp <= ? ORDER BY s.timestamp ASC";
    return run(sql.constData(), {start, end}, expected);
}

Result<std::vector<Slice>> SliceQueries::slices(std::optional<qint64> since,
                                                SliceOrder order) const {
    QByteArray sql = selectSlices;
    if (since)
        sql += "WHERE s.timestamp >= ? ";
    sql += order == SliceOrder::oldestFirst ? "ORDER BY s.timestamp ASC, s.id ASC"
                                            : "ORDER BY s.timestamp DESC, s.id DESC";
    return run(sql.constData(), since ? std::vector<qint64>{*since} : std::vector<qint64>{});
}

Result<qint64> SliceQueries::count(std::optional<qint64> since) const {
    sqlite::Statement statement(m_db, since ? "SELECT count(*) FROM slice WHERE timestamp >= ?"
                                            : "SELECT count(*) FROM slice");
    if (!statement.isValid())
        return readFailure();
    if (since)
        statement.bind(1, *since);
    if (statement.step() != SQLITE_ROW)
        return readFailure();
    return statement.int64(0);
}

Result<std::optional<Slice>> SliceQueries::slice(qint64 id) const {
    const QByteArray sql = QByteArray(selectSlices) + "WHERE s.id = ?";
    Result<std::vector<Slice>> rows = run(sql.constData(), {id});
    if (!rows)
        return rows.failure();
    if (rows->empty())
        return std::optional<Slice>();
    return std::optional<Slice>(std::move(rows->front()));
}

Result<qint64> SliceQueries::countUpTo(std::optional<qint64> since, qint64 limit) const {
    // From the hourly counts: a few rows, however long the range.
    ReadTransaction snapshot(m_db);
    std::optional<std::vector<SliceSpan>> read = readSpans(m_db, since, limit);
    if (!read)
        return readFailure();
    qint64 count = 0;
    for (const SliceSpan &span : *read)
        count += span.count;
    return std::min(count, limit);
}

Result<SliceSpanSnapshot> SliceQueries::spans(std::optional<qint64> since) const {
    // One read transaction: the newest id, the partial first span and the
    // others agree.
    ReadTransaction snapshot(m_db);
    SliceSpanSnapshot read;
    sqlite::Statement newest(m_db, "SELECT coalesce(max(id), 0) FROM slice");
    if (!newest.isValid() || newest.step() != SQLITE_ROW)
        return readFailure();
    read.newestId = newest.int64(0);
    std::optional<std::vector<SliceSpan>> spans =
        readSpans(m_db, since, std::numeric_limits<qint64>::max());
    if (!spans)
        return readFailure();
    read.spans = std::move(*spans);
    return read;
}

Result<std::optional<Slice>> SliceQueries::inSpan(qint64 span, std::optional<qint64> since,
                                                  qint64 offset) const {
    using namespace slicespans;
    // The index on timestamp holds the ids in order too: the offset is a walk
    // over at most one span's entries, never a sort.
    const bool untimed = span == noTimestampSpan;
    const QByteArray sql =
        QByteArray(selectSlices) +
        (untimed ? "WHERE s.id = (SELECT id FROM slice WHERE timestamp IS NULL "
                   "ORDER BY id LIMIT 1 OFFSET ?)"
                 : "WHERE s.id = (SELECT id FROM slice WHERE timestamp >= ? AND timestamp < ? "
                   "ORDER BY timestamp, id LIMIT 1 OFFSET ?)");
    std::vector<qint64> values;
    if (untimed) {
        values = {offset};
    } else {
        const qint64 start = span * spanSeconds;
        values = {since ? std::max(start, *since) : start, start + spanSeconds, offset};
    }
    Result<std::vector<Slice>> rows = run(sql.constData(), values);
    if (!rows)
        return rows.failure();
    if (rows->empty())
        return std::optional<Slice>();
    return std::optional<Slice>(std::move(rows->front()));
}

Result<std::vector<DaySummary>> SliceQueries::daySummaries(std::optional<qint64> since) const {
    QByteArray sql = "SELECT COALESCE(day, 'Not finding a day') AS key, count(*), "
                     "max(timestamp) AS newest FROM slice ";
    if (since)
        sql += "WHERE timestamp >= ? ";
    sql += "GROUP BY key ORDER BY newest IS NULL, newest DESC, key ASC";
    sqlite::Statement statement(m_db, sql.constData());
    if (!statement.isValid())
        return readFailure();
    if (since)
        statement.bind(1, *since);
    std::vector<DaySummary> days;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW) {
        days.push_back(DaySummary{statement.optionalText(0).value_or(QString()), statement.int64(1),
                                  statement.optionalInt64(2)});
    }
    if (status != SQLITE_DONE)
        return readFailure();
    return days;
}

Result<QStringList> SliceQueries::applicationsSince(qint64 since) const {
    sqlite::Statement statement(
        m_db, "SELECT DISTINCT m.active_application FROM slice s JOIN metadata m ON "
              "m.id = s.metadata_id WHERE s.timestamp >= ? AND m.active_application "
              "IS NOT NULL ORDER BY m.active_application COLLATE NOCASE");
    if (!statement.isValid())
        return readFailure();
    statement.bind(1, since);
    QStringList names;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW)
        names.append(statement.text(0));
    if (status != SQLITE_DONE)
        return readFailure();
    names.removeAll(QStringLiteral("None Found"));
    return names;
}

Result<std::vector<QString>> SliceQueries::fileNames() const {
    sqlite::Statement statement(m_db, "SELECT uri FROM screenshot WHERE uri IS NOT NULL");
    if (!statement.isValid())
        return readFailure();
    std::vector<QString> names;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW) {
        // Capture names are plain ASCII, so the encoded URL's last part is
        // the name itself; no URL parsing for each of a million rows.
        const QByteArray uri = statement.rawText(0);
        const qsizetype slash = uri.lastIndexOf('/');
        names.push_back(QString::fromUtf8(uri.mid(slash + 1)));
    }
    if (status != SQLITE_DONE)
        return readFailure();
    return names;
}

} // namespace kestrova
