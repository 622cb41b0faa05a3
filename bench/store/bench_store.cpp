// Measures the capture index at the size of years of recording:
//  - saveScreenshot with 1,000,000 captures in the store,
//  - fetchSlices of a day holding 28,800 captures (8 hours at one per second),
//  - bytes on disk per capture,
// each beside the bare SQLite work for the same rows (prepared insert of the
// three rows in one transaction; the same day query stepping rows only).
#include "bench/support/BenchSupport.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrova;
using bench::printStats;
using bench::stats;
using bench::Stats;

namespace {

constexpr qint64 totalCaptures = 1'000'000;
constexpr qint64 capturesPerDay = 28'800;
// A Monday, 09:00 local time in most zones' terms; the exact day does not matter.
constexpr qint64 firstCapture = 1'767'600'000;

QString urlFor(qint64 second) {
    return QStringLiteral("file:///home/someone/Pictures/Kestrova/%1_screen_1.jpg").arg(second);
}

// Seeds the store the way years of captures would fill it, in one transaction.
void seed(const QString &path) {
    const QString apps[] = {"Firefox", "Terminal", "Visual Studio Code", "Thunderbird", "Files"};
    bench::seedCaptures(
        path, totalCaptures, capturesPerDay, firstCapture,
        [](qint64, qint64 second) { return urlFor(second); },
        [&apps](qint64 index) { return apps[index % 5]; });
}

qint64 storeBytes(const QString &path) {
    return QFileInfo(path).size() + QFileInfo(path + "-wal").size();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_store STORE_PATH\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    auto opened = PersistenceController::open(path);
    if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
        std::fprintf(stderr, "cannot open store: %s\n", qPrintable(*error));
        return 1;
    }
    auto store = std::move(opened.value());

    QElapsedTimer timer;
    timer.start();
    seed(path);
    std::fprintf(stderr, "seeded %lld captures in %.1f s\n", totalCaptures,
                 double(timer.elapsed()) / 1000.0);

    // Saves into the full store, as recording keeps doing for years.
    std::vector<double> saveMs;
    const qint64 saveStart = firstCapture + 400 * 86400;
    for (int i = 0; i < 2000; ++i) {
        timer.restart();
        (void)store->saveScreenshot(QUrl(urlFor(saveStart + i)), MediaTime{saveStart + i, 1},
                                    RunningApplication{"Firefox"});
        saveMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    // The same three rows through bare prepared statements on a second connection.
    std::vector<double> rawMs;
    {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        sqlite::execute(db.get(), "PRAGMA synchronous=NORMAL");
        sqlite::Statement screenshot(db.get(), "INSERT INTO screenshot(uri) VALUES(?)");
        sqlite::Statement metadata(db.get(), "INSERT INTO metadata(active_application) VALUES(?)");
        sqlite::Statement slice(db.get(), "INSERT INTO slice(timestamp, day, screenshot_id, "
                                          "metadata_id) VALUES(?, ?, ?, ?)");
        const qint64 rawStart = saveStart + 86400;
        for (int i = 0; i < 2000; ++i) {
            timer.restart();
            sqlite::execute(db.get(), "BEGIN IMMEDIATE");
            screenshot.reset();
            screenshot.bind(1, urlFor(rawStart + i)).step();
            const qint64 sid = sqlite3_last_insert_rowid(db.get());
            metadata.reset();
            metadata.bind(1, QStringLiteral("Firefox")).step();
            const qint64 mid = sqlite3_last_insert_rowid(db.get());
            slice.reset();
            slice.bind(1, rawStart + i)
                .bind(2, QStringLiteral("Friday, February 12, 2027"))
                .bind(3, sid)
                .bind(4, mid)
                .step();
            sqlite::execute(db.get(), "COMMIT");
            rawMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    }

    // A full day in the middle of the store.
    const QDateTime fullDay = QDateTime::fromSecsSinceEpoch(firstCapture + 17 * 86400 + 3600);
    std::vector<double> fetchMs;
    size_t found = 0;
    for (int i = 0; i < 21; ++i) {
        timer.restart();
        found = store->fetchSlices(fullDay).value().size();
        fetchMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::vector<double> rawFetchMs;
    {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        const qint64 start = fullDay.date().startOfDay().toSecsSinceEpoch();
        for (int i = 0; i < 21; ++i) {
            timer.restart();
            sqlite::Statement query(
                db.get(), "SELECT s.id, s.timestamp, s.day, sc.uri, m.active_application FROM "
                          "slice s LEFT JOIN screenshot sc ON sc.id = s.screenshot_id LEFT JOIN "
                          "metadata m ON m.id = s.metadata_id WHERE s.timestamp IS NOT NULL AND "
                          "s.timestamp >= ? AND s.timestamp <= ? ORDER BY s.timestamp");
            query.bind(1, start).bind(2, start + 86399);
            while (query.step() == SQLITE_ROW) {
            }
            rawFetchMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    }

    const qint64 count = store->countSlices(std::nullopt);
    store.reset();
    {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        sqlite::execute(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }

    std::fprintf(stderr, "\nstore of %lld captures\n", count);
    const Stats save = stats(saveMs);
    const Stats rawSave = stats(rawMs);
    printStats("saveScreenshot (2000 saves)", save);
    printStats("bare SQLite insert of the same rows", rawSave);
    std::fprintf(stderr, "  ratio of medians: %.2f\n", save.medianMs / rawSave.medianMs);
    const Stats fetch = stats(fetchMs);
    const Stats rawFetch = stats(rawFetchMs);
    std::fprintf(stderr, "fetchSlices of one day: %zu captures\n", found);
    printStats("fetchSlices (21 runs)", fetch);
    printStats("bare SQLite day query (rows stepped only)", rawFetch);
    std::fprintf(stderr, "  ratio of medians: %.2f\n", fetch.medianMs / rawFetch.medianMs);
    std::fprintf(stderr, "store file: %lld bytes, %.1f bytes per capture\n", storeBytes(path),
                 double(storeBytes(path)) / double(count));
    return 0;
}
