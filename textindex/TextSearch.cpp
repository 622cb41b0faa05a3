#include "textindex/TextSearch.h"

#include "store/PersistenceController.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <map>

namespace kestrova::textindex {

Result<TextSearch> TextSearch::open(const QString &storePath) {
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(storePath).constData(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite::DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        return Failure{QStringLiteral("The capture index %1 could not be opened.").arg(storePath),
                       sqlite::errorText(raw)};
    sqlite3_busy_timeout(db.get(), PersistenceController::defaultBusyTimeoutMs);
    sqlite::Statement version(db.get(), "PRAGMA user_version");
    if (!version.isValid() || version.step() != SQLITE_ROW)
        return Failure{QStringLiteral("The capture index %1 could not be read.").arg(storePath),
                       sqlite::errorText(db.get())};
    if (version.int64(0) < firstSchemaWithText)
        return Failure{QStringLiteral("The capture index has no text yet; run Kestrova once to "
                                      "upgrade it.")};
    version = sqlite::Statement();
    // Each keystroke reads the first page of matches and their captures from
    // all over the file: pages mapped into memory cost no system call each,
    // and a larger cache keeps those read for the previous keystroke.
    sqlite::execute(db.get(), "PRAGMA mmap_size=268435456");
    sqlite::execute(db.get(), "PRAGMA cache_size=-8192");
    return TextSearch(std::move(db));
}

Result<TextSearch> TextSearch::openUpgrading(const QString &storePath) {
    Result<TextSearch> search = open(storePath);
    if (search)
        return search;
    if (auto upgraded = PersistenceController::open(storePath); !upgraded.ok())
        return upgraded.failure();
    return open(storePath);
}

std::vector<MatchRow> matchRows(const SearchResults &results, int lineLimit) {
    std::vector<MatchRow> rows;
    for (const SearchHit &hit : results.hits) {
        for (const MatchedLine &line : hit.lines) {
            if (int(rows.size()) >= lineLimit)
                return rows;
            rows.push_back(
                {hit.sliceId, hit.timestamp, hit.application, hit.file, line.text, line.box});
        }
    }
    return rows;
}

Result<SearchResults> TextSearch::search(const TextQuery &query, const SearchFilter &filter) {
    SearchResults results;
    // One read transaction: the count and the hits come from one snapshot.
    if (sqlite::execute(m_db.get(), "BEGIN") != SQLITE_OK)
        return Failure{QStringLiteral("The capture index could not be read."),
                       sqlite::errorText(m_db.get())};
    struct EndRead {
        sqlite3 *db;
        ~EndRead() { sqlite::execute(db, "COMMIT"); }
    } endRead{m_db.get()};

    sqlite::Statement unread(m_db.get(), "SELECT count(*) FROM slice WHERE text_state IS NULL");
    if (unread.isValid() && unread.step() == SQLITE_ROW)
        results.unreadCaptures = unread.int64(0);
    if (query.isEmpty() || filter.limit <= 0)
        return results;

    // Time bounds are bounds on tag ids, which the text index applies while
    // it walks its lists; newest first is its own order, never a sort, so
    // the first page comes without reading every match.
    const bool best = filter.order == SearchFilter::Order::bestMatch;
    const int rankedLines = std::max(filter.rankedLines, 1);
    QByteArray sql = "SELECT t.id, t.slice_id, t.rect, t.text, s.timestamp, "
                     "m.active_application, sc.uri";
    sql += best ? ", f.rank AS score " : " ";
    sql += "FROM tag_text f JOIN tag t ON t.id = f.rowid "
           "JOIN slice s ON s.id = t.slice_id "
           "LEFT JOIN screenshot sc ON sc.id = s.screenshot_id "
           "LEFT JOIN metadata m ON m.id = s.metadata_id "
           // A line matches a time range its span overlaps: seen first at
           // or before the range's end, seen last at or after its start. Its
           // id carries the second it was first read, which the text index
           // compares while it walks; a span stretched back by an older
           // capture, or on screen since before the range, needs its row.
           "WHERE tag_text MATCH ?1 "
           "AND (f.rowid <= ?3 OR coalesce(t.first_seen, f.rowid / 65536) <= ?7) "
           "AND (f.rowid >= ?2 OR coalesce(t.last_seen, t.first_seen, f.rowid / 65536) >= ?6) ";
    if (filter.application)
        sql += "AND m.active_application LIKE ?4 ESCAPE '\\' ";
    sql += "ORDER BY f.rowid DESC";
    if (best)
        sql = "SELECT * FROM (" + sql + " LIMIT ?5) ORDER BY score, 1 DESC";
    sqlite::Statement statement(m_db.get(), sql.constData());
    if (!statement.isValid())
        return Failure{QStringLiteral("The text of the captures could not be searched."),
                       sqlite::errorText(m_db.get())};
    const qint64 lowest = filter.from ? *filter.from * tagIdsPerSecond : 0;
    const qint64 highest =
        filter.to ? (*filter.to + 1) * tagIdsPerSecond - 1 : std::numeric_limits<qint64>::max();
    auto bindAll = [&](qint64 upTo, int lines) {
        statement.bind(1, query.matchExpression()).bind(2, lowest).bind(3, upTo);
        statement.bind(6, filter.from.value_or(std::numeric_limits<qint64>::min()))
            .bind(7, filter.to ? std::min(*filter.to, upTo / tagIdsPerSecond)
                               : std::numeric_limits<qint64>::min());
        if (filter.application) {
            // A beginning of the name, any case ("xt" finds XTerm); what is
            // typed is text, never a pattern.
            QString prefix = *filter.application;
            prefix.replace(u'\\', QStringLiteral("\\\\"))
                .replace(u'%', QStringLiteral("\\%"))
                .replace(u'_', QStringLiteral("\\_"));
            statement.bind(4, prefix + u'%');
        }
        if (best)
            statement.bind(5, qint64(lines));
    };
    bindAll(highest, rankedLines);

    std::map<qint64, std::size_t> hitOfSlice;
    int status = SQLITE_ROW;
    int rankedRows = 0;
    qint64 oldestRanked = highest;
    while ((status = statement.step()) == SQLITE_ROW) {
        ++rankedRows;
        oldestRanked = std::min(oldestRanked, statement.int64(0));
        const qint64 sliceId = statement.int64(1);
        auto found = hitOfSlice.find(sliceId);
        if (found == hitOfSlice.end()) {
            if (int(results.hits.size()) == filter.limit) {
                results.more = true;
                break;
            }
            SearchHit hit;
            hit.sliceId = sliceId;
            hit.timestamp = statement.optionalInt64(4);
            hit.application = statement.optionalText(5).value_or(QStringLiteral("None Found"));
            if (auto uri = statement.optionalText(6))
                hit.file = QUrl(*uri);
            found = hitOfSlice.emplace(sliceId, results.hits.size()).first;
            results.hits.push_back(std::move(hit));
        }
        MatchedLine line{statement.int64(0), statement.optionalText(3).value_or(QString()),
                         std::nullopt};
        if (auto rect = statement.optionalText(2))
            line.box = rectFromText(*rect);
        results.hits[found->second].lines.push_back(std::move(line));
    }
    if (status != SQLITE_ROW && status != SQLITE_DONE)
        return Failure{QStringLiteral("The text of the captures could not be searched."),
                       sqlite::errorText(m_db.get())};
    if (best && !results.more && rankedRows == rankedLines) {
        // The ranked lines were all there is only if no older line matches.
        statement.reset();
        bindAll(oldestRanked - 1, 1);
        status = statement.step();
        if (status != SQLITE_ROW && status != SQLITE_DONE)
            return Failure{QStringLiteral("The text of the captures could not be searched."),
                           sqlite::errorText(m_db.get())};
        results.more = status == SQLITE_ROW;
    }
    return results;
}

Result<std::vector<MatchedLine>> TextSearch::linesOf(qint64 sliceId, const TextQuery &query) {
    sqlite::Statement statement(m_db.get(),
                                "SELECT t.id, t.rect, t.text FROM tag_text f "
                                "JOIN tag t ON t.id = f.rowid "
                                "WHERE tag_text MATCH ?1 AND t.slice_id = ?2 ORDER BY t.id");
    if (!statement.isValid())
        return Failure{QStringLiteral("The text of the capture could not be read."),
                       sqlite::errorText(m_db.get())};
    statement.bind(1, query.matchExpression()).bind(2, sliceId);
    std::vector<MatchedLine> lines;
    while (statement.step() == SQLITE_ROW) {
        MatchedLine line{statement.int64(0), statement.optionalText(2).value_or(QString()),
                         std::nullopt};
        if (auto rect = statement.optionalText(1))
            line.box = rectFromText(*rect);
        lines.push_back(std::move(line));
    }
    return lines;
}

Result<QStringList> TextSearch::applications() {
    sqlite::Statement statement(
        m_db.get(), "SELECT DISTINCT active_application FROM metadata WHERE active_application "
                    "IS NOT NULL AND active_application != 'None Found' "
                    "ORDER BY active_application COLLATE NOCASE");
    if (!statement.isValid())
        return Failure{QStringLiteral("The capture index could not be read."),
                       sqlite::errorText(m_db.get())};
    QStringList names;
    int status = SQLITE_ROW;
    while ((status = statement.step()) == SQLITE_ROW)
        names.append(statement.text(0));
    if (status != SQLITE_DONE)
        return Failure{QStringLiteral("The capture index could not be read."),
                       sqlite::errorText(m_db.get())};
    return names;
}

} // namespace kestrova::textindex
