#pragma once

#include "foundation/Result.h"
#include "store/Sqlite.h"
#include "textindex/TextIndexStore.h"
#include "textindex/TextQuery.h"

#include <QRect>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace kestrova::textindex {

struct SearchFilter {
    std::optional<qint64> from; // inclusive, seconds since 1970
    std::optional<qint64> to;   // inclusive
    // The application's name or its beginning, in any case.
    std::optional<QString> application;
    enum class Order { newestFirst, bestMatch } order = Order::newestFirst;
    int limit = 50; // captures
    // Best match ranks the newest this many matching lines. Ranking every
    // line that starts with the one letter typed so far would read most of
    // the index on each keystroke; a phrase worth ranking matches fewer.
    int rankedLines = 2000;
};

// One line of a capture that matches.
struct MatchedLine {
    qint64 tagId = 0;
    QString text;
    std::optional<QRect> box;
};

// One capture with the lines on it that match.
struct SearchHit {
    qint64 sliceId = 0;
    std::optional<qint64> timestamp;
    QString application;
    std::optional<QUrl> file;
    std::vector<MatchedLine> lines;
};

struct SearchResults {
    std::vector<SearchHit> hits;
    bool more = false;         // the limit (or the ranked lines) cut the list
    qint64 unreadCaptures = 0; // captures not indexed yet
};

// One matching line with its capture: what `kestrova search` prints and what
// the desktop's launchers list.
struct MatchRow {
    qint64 sliceId = 0;
    std::optional<qint64> timestamp;
    QString application;
    std::optional<QUrl> file;
    QString line;
    std::optional<QRect> box;
};
// The matching lines of `results` in their order, at most `lineLimit`.
std::vector<MatchRow> matchRows(const SearchResults &results, int lineLimit);

// Searches the text of the captures on a read-only connection of its own,
// so that it runs on any one thread while others write. Not thread-safe.
class TextSearch {
public:
    static Result<TextSearch> open(const QString &storePath);
    // open(), upgrading a store from before text search first, as the app
    // would when it starts.
    static Result<TextSearch> openUpgrading(const QString &storePath);

    // Captures with a line holding every word of `query`.
    Result<SearchResults> search(const TextQuery &query, const SearchFilter &filter);
    // The lines of one capture that match (to box them on the capture).
    Result<std::vector<MatchedLine>> linesOf(qint64 sliceId, const TextQuery &query);
    // The applications any capture was taken in, by name, to offer as filters.
    Result<QStringList> applications();

private:
    explicit TextSearch(sqlite::DatabaseHandle db)
        : m_db(std::move(db)) {}
    sqlite::DatabaseHandle m_db;
};

} // namespace kestrova::textindex
