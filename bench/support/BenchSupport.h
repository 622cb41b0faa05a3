#pragma once

// Pieces every benchmark shares: summary statistics of timed samples, and
// seeding a store with years of captures in one transaction.
#include "store/PersistenceController.h"
#include "store/Sqlite.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace kestrova::bench {

struct Stats {
    double minMs, medianMs, p90Ms, maxMs;
};

// Resident and peak resident memory of this process, in KiB ("VmRSS", "VmHWM").
inline qint64 processMemoryKiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field)) + 1).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// CPU seconds this thread has used so far.
inline double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU seconds another process (the X server) has used so far, user and
// system, as /proc counts them (in clock ticks, so coarse); 0 when unknown.
inline double processCpuSeconds(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

inline Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return {samples.front(), samples[n / 2], samples[(n * 9) / 10], samples.back()};
}

inline void printStats(const char *what, const Stats &s, int labelWidth = 44) {
    std::fprintf(stderr, "%-*s min %8.3f  median %8.3f  p90 %8.3f  max %8.3f ms\n", labelWidth,
                 what, s.minMs, s.medianMs, s.p90Ms, s.maxMs);
}

// Fills the store at `storePath` (schema already created) with `total`
// captures, `perDay` consecutive seconds a day from `firstCapture` on, the way
// recording would; much faster than saving them one by one.
inline void seedCaptures(const QString &storePath, qint64 total, qint64 perDay, qint64 firstCapture,
                         const std::function<QString(qint64 index, qint64 second)> &urlFor,
                         const std::function<QString(qint64 index)> &applicationFor) {
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
    sqlite::DatabaseHandle db(raw);
    // Seeding is rebuilt from scratch when interrupted, so it needs no journal
    // (which would write every page twice); the store goes back to WAL after.
    // Only possible while no other connection is open; otherwise ignored.
    sqlite::execute(db.get(), "PRAGMA journal_mode=DELETE");
    sqlite::execute(db.get(), "PRAGMA journal_mode=OFF");
    sqlite::execute(db.get(), "PRAGMA synchronous=OFF");
    sqlite::execute(db.get(), "PRAGMA cache_size=-262144");
    sqlite::execute(db.get(), "BEGIN");
    // The store's per-row triggers keep its hourly counts; for tens of
    // millions of rows it is much faster to count here and write the counts
    // once, with the triggers put back as they were.
    std::vector<QByteArray> triggers;
    std::vector<QByteArray> drops;
    {
        sqlite::Statement list(db.get(), "SELECT name, sql FROM sqlite_master WHERE type = "
                                         "'trigger' AND tbl_name = 'slice' AND sql LIKE "
                                         "'%slice_span%'");
        while (list.step() == SQLITE_ROW) {
            const QByteArray name = list.rawText(0);
            const QByteArray sql = list.rawText(1);
            drops.push_back("DROP TRIGGER \"" + QByteArray(name.constData(), name.size()) + "\"");
            triggers.emplace_back(sql.constData(), sql.size());
        }
    }
    for (const QByteArray &drop : drops)
        sqlite::execute(db.get(), drop.constData());
    std::map<qint64, qint64> spans;
    sqlite::Statement screenshot(db.get(), "INSERT INTO screenshot(uri) VALUES(?)");
    sqlite::Statement metadata(db.get(), "INSERT INTO metadata(active_application) VALUES(?)");
    sqlite::Statement slice(db.get(), "INSERT INTO slice(timestamp, day, screenshot_id, "
                                      "metadata_id) VALUES(?, ?, ?, ?)");
    QString day;
    for (qint64 i = 0; i < total; ++i) {
        const qint64 second = firstCapture + (i / perDay) * 86400 + i % perDay;
        if (i % perDay == 0)
            day = QLocale().toString(QDateTime::fromSecsSinceEpoch(second).date(),
                                     QLocale::LongFormat);
        screenshot.reset();
        screenshot.bind(1, urlFor(i, second)).step();
        const qint64 screenshotId = sqlite3_last_insert_rowid(db.get());
        metadata.reset();
        metadata.bind(1, applicationFor(i)).step();
        const qint64 metadataId = sqlite3_last_insert_rowid(db.get());
        slice.reset();
        slice.bind(1, second).bind(2, day).bind(3, screenshotId).bind(4, metadataId).step();
        ++spans[PersistenceController::spanOf(second)];
    }
    if (!triggers.empty()) {
        sqlite::Statement count(db.get(), "INSERT INTO slice_span(span, count) VALUES(?, ?) ON "
                                          "CONFLICT(span) DO UPDATE SET count = count + "
                                          "excluded.count");
        for (const auto &[span, n] : spans) {
            count.reset();
            count.bind(1, span).bind(2, n).step();
        }
        for (const QByteArray &trigger : triggers)
            sqlite::execute(db.get(), trigger.constData());
    }
    sqlite::execute(db.get(), "COMMIT");
    sqlite::execute(db.get(), "PRAGMA journal_mode=WAL");
    sqlite::execute(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace kestrova::bench
