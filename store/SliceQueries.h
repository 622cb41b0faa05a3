#pragma once

#include "foundation/Result.h"
#include "store/Slice.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>
#include <sqlite3.h>
#include <vector>

namespace kestrova {

// The store keeps the number of captures of every hour of capture time:
// span k holds those of [k x spanSeconds, (k + 1) x spanSeconds), and
// captures without a timestamp count under noTimestampSpan, which comes
// before every other. Positions in a range of years are found from these
// few numbers plus one short read inside one span.
namespace slicespans {
constexpr qint64 spanSeconds = 3600;
constexpr qint64 noTimestampSpan = std::numeric_limits<qint64>::min();
// Rounded down also before 1970, as the store's triggers do.
qint64 spanOf(std::optional<qint64> timestamp);
} // namespace slicespans

struct SliceSpan {
    qint64 span = 0;
    qint64 count = 0;
};

struct SliceSpanSnapshot {
    std::vector<SliceSpan> spans;
    qint64 newestId = 0; // the highest slice id when the spans were read
};

// One calendar day of captures as the day list shows it.
struct DaySummary {
    QString daystring; // Slice::daystring() of its slices
    qint64 count = 0;
    std::optional<qint64> newestTimestamp;
};

enum class SliceOrder { oldestFirst, newestFirst };

// The read queries of the capture index, on one connection. They run on
// whatever thread owns that connection; none of them writes. Each answers
// why when the index cannot be read, so that a damaged index never reads as
// an empty one.
class SliceQueries {
public:
    explicit SliceQueries(sqlite3 *db)
        : m_db(db) {}

    // All slices between the two moments (both included), oldest first.
    Result<std::vector<Slice>> between(qint64 start, qint64 end) const;
    // `since` is an inclusive lower bound in seconds; without it every slice
    // is included, also those without a timestamp.
    Result<std::vector<Slice>> slices(std::optional<qint64> since, SliceOrder order) const;
    Result<qint64> count(std::optional<qint64> since) const;
    Result<std::optional<Slice>> slice(qint64 id) const;
    // count(since), but counting stops at `limit`.
    Result<qint64> countUpTo(std::optional<qint64> since, qint64 limit) const;
    // The spans holding captures at or after `since`, oldest first; the
    // first counts only captures at or after `since`. In one read
    // transaction with the newest id.
    Result<SliceSpanSnapshot> spans(std::optional<qint64> since) const;
    // The capture at `offset` among those of `span` at or after `since`.
    Result<std::optional<Slice>> inSpan(qint64 span, std::optional<qint64> since,
                                        qint64 offset) const;
    Result<std::vector<DaySummary>> daySummaries(std::optional<qint64> since) const;
    // The distinct application names recorded at or after `since`, by name,
    // without the "no application" marker.
    Result<QStringList> applicationsSince(qint64 since) const;
    // The last path part of every screenshot URI, unsorted.
    Result<std::vector<QString>> fileNames() const;

private:
    Result<std::vector<Slice>> run(const char *sql, const std::vector<qint64> &values,
                                   qint64 expectedRows = 0) const;
    Failure readFailure() const;

    sqlite3 *m_db;
};

} // namespace kestrova
