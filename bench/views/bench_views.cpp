// Measures the views on a store of years of recording (28,800 captures a
// day; 1,008,000 captures unless told otherwise):
//  - the scrubber: main-thread time of a slider move (frame update), and the
//    time from a move until the 1920x1080 screenshot is on screen, beside a
//    plain full-size decode plus scale in process and beside ffmpeg decoding
//    and scaling the same file (what a user would run without Kestrova);
//  - a new scrubber over "All Time" until the picture for a slider position
//    is on screen, and the process's resident memory with it open;
//  - the store's opening, the day list of a 28,800-capture day (time to
//    appear, beside reading the whole day from the store) and the cost per
//    new capture while it is open.
//
// Two steps, in separate processes so that seeding leaves nothing in the
// measured process: `bench_views seed CACHE N` fills CACHE/Kestrova/
// Tessaly.sqlite with N captures once (kept between runs, trimmed back to
// its N captures each time), `bench_views measure CACHE N` measures. Lines
// starting with "RESULT" carry the figures of the size table.
#include "bench/support/BenchSupport.h"
#include "foundation/Bookmark.h"
#include "foundation/Preferences.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"
#include "views/DailyView.h"
#include "views/ImageLoader.h"
#include "views/ScreenshotArea.h"
#include "views/SliderView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrova;
using bench::stats;
using bench::Stats;

namespace {

constexpr qint64 capturesPerDay = 28'800;
constexpr qint64 firstCapture = 1'767'600'000; // 08:00 UTC on a Monday
constexpr int distinctPictures = 12;

void printRow(const char *what, const Stats &s) {
    bench::printStats(what, s, 52);
}

double ms(const QElapsedTimer &timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Screen-like pictures: gradients, windows and text compress like real captures.
QString writePicture(const QString &folder, int variant) {
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 1920, 1080);
    sky.setColorAt(0, QColor::fromHsv((variant * 29) % 360, 110, 210));
    sky.setColorAt(1, QColor::fromHsv((variant * 29 + 60) % 360, 90, 120));
    painter.fillRect(image.rect(), sky);
    for (int w = 0; w < 4; ++w) {
        const QRect window(100 + w * 220 + variant * 10, 80 + w * 150, 1000, 600);
        painter.fillRect(window, QColor(248, 248, 248));
        painter.fillRect(window.adjusted(0, 0, 0, -560), QColor(225, 225, 228));
        QFont font = painter.font();
        font.setPixelSize(18);
        painter.setFont(font);
        painter.setPen(QColor(40, 40, 40));
        for (int line = 0; line < 22; ++line)
            painter.drawText(
                window.left() + 20, window.top() + 70 + line * 24,
                QStringLiteral("Line %1 of a document the user was writing, variant %2")
                    .arg(line)
                    .arg(variant));
    }
    painter.end();
    const QString path = folder + QStringLiteral("/picture-%1.jpg").arg(variant);
    image.save(path, "JPEG");
    return path;
}

void result(const char *key, double value) {
    std::fprintf(stderr, "RESULT %s %.3f\n", key, value);
}

QStringList picturesIn(const QString &cache) {
    const QString folder = cache + QStringLiteral("/pictures/Kestrova");
    QStringList pictures;
    for (int i = 0; i < distinctPictures; ++i)
        pictures << folder + QStringLiteral("/picture-%1.jpg").arg(i);
    return pictures;
}

// Seeds the cached store once; later runs only take back what a previous
// measurement added (its saved captures).
int seedStore(const QString &cache, qint64 total) {
    const QString storePath = cache + QStringLiteral("/Kestrova/Tessaly.sqlite");
    const QString marker = cache + QStringLiteral("/seeded");
    const QString pictureFolder = cache + QStringLiteral("/pictures/Kestrova");
    QDir().mkpath(pictureFolder);
    const QStringList pictures = picturesIn(cache);
    for (int i = 0; i < distinctPictures; ++i) {
        if (!QFile::exists(pictures[i]))
            writePicture(pictureFolder, i);
    }
    QFile seeded(marker);
    if (seeded.open(QIODevice::ReadOnly) && seeded.readAll().trimmed().toLongLong() == total) {
        QElapsedTimer timer;
        timer.start();
        // Opening upgrades a store seeded by an older version.
        auto opened = PersistenceController::open(storePath);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
            std::fprintf(stderr, "cannot open cached store: %s\n", qPrintable(*error));
            return 1;
        }
        opened.value().reset();
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(storePath).constData(), &raw);
        sqlite::DatabaseHandle db(raw);
        const QByteArray trim = "BEGIN; DELETE FROM slice WHERE id > " + QByteArray::number(total) +
                                "; DELETE FROM screenshot WHERE id > " + QByteArray::number(total) +
                                "; DELETE FROM metadata WHERE id > " + QByteArray::number(total) +
                                "; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
        if (sqlite::execute(db.get(), trim.constData()) != SQLITE_OK) {
            std::fprintf(stderr, "cannot trim cached store: %s\n",
                         qPrintable(sqlite::errorText(db.get())));
            return 1;
        }
        std::fprintf(stderr, "cached store of %lld captures reused (%.1f s)\n", total,
                     double(timer.elapsed()) / 1000.0);
        return 0;
    }
    seeded.close();
    QFile::remove(marker);
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(storePath + QLatin1String(suffix));
    {
        auto opened = PersistenceController::open(storePath);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
            std::fprintf(stderr, "cannot create store: %s\n", qPrintable(*error));
            return 1;
        }
    }
    QStringList urls;
    for (const QString &picture : pictures)
        urls << QUrl::fromLocalFile(picture).toString(QUrl::FullyEncoded);
    QElapsedTimer timer;
    timer.start();
    bench::seedCaptures(
        storePath, total, capturesPerDay, firstCapture,
        [&urls](qint64 index, qint64) { return urls[int(index % urls.size())]; },
        [](qint64) { return QStringLiteral("Firefox"); });
    std::fprintf(stderr, "seeded %lld captures (%lld per day) in %.1f s\n", total, capturesPerDay,
                 double(timer.elapsed()) / 1000.0);
    if (!seeded.open(QIODevice::WriteOnly))
        return 1;
    seeded.write(QByteArray::number(total) + '\n');
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_views seed|measure CACHE_FOLDER CAPTURES\n");
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString cache = QString::fromLocal8Bit(argv[2]);
    const qint64 totalCaptures = QByteArray(argv[3]).toLongLong();
    if (totalCaptures < capturesPerDay) {
        std::fprintf(stderr, "at least %lld captures, one full day\n", capturesPerDay);
        return 2;
    }
    if (mode == QLatin1String("seed"))
        return seedStore(cache, totalCaptures);

    const QStringList pictures = picturesIn(cache);
    Preferences::standard().setValue(
        prefkeys::workingDirectoryBookmark,
        std::get<QByteArray>(Bookmark::create(QUrl::fromLocalFile(cache + "/pictures"))));
    const QString storePath = cache + QStringLiteral("/Kestrova/Tessaly.sqlite");
    QElapsedTimer timer;
    // The store's opening at start, as the app does it.
    std::vector<double> openMs;
    std::unique_ptr<PersistenceController> store;
    for (int i = 0; i < 5; ++i) {
        store.reset();
        timer.restart();
        auto opened = PersistenceController::open(storePath);
        if (const QString *error = opened.ok() ? nullptr : &opened.failure().message) {
            std::fprintf(stderr, "cannot open store: %s\n", qPrintable(*error));
            return 1;
        }
        store = std::move(opened.value());
        openMs.push_back(ms(timer));
    }
    const Stats open = stats(openMs);
    std::fprintf(stderr, "store of %lld captures\n", totalCaptures);
    printRow("store opening (5 runs)", open);
    result("open_ms_median", open.medianMs);
    const qint64 lastSecond = firstCapture + ((totalCaptures - 1) / capturesPerDay) * 86400 +
                              (totalCaptures - 1) % capturesPerDay;
    // "Now" is late on the last recorded day, which holds a full day.
    const qint64 lastDayStart = firstCapture + (totalCaptures / capturesPerDay - 1) * 86400;
    Clock::setSourceForTesting(
        [now = lastSecond + 60] { return QDateTime::fromSecsSinceEpoch(now); });

    // --- Scrubber ------------------------------------------------------------
    // A new scrubber and range changes: the main thread's share, and the time
    // until the keys read in the background have arrived.
    auto waitForRange = [](SliderView &view) {
        if (!view.isLoadingRange())
            return true;
        QSignalSpy loaded(&view, &SliderView::rangeLoaded);
        return loaded.wait(20000);
    };
    std::vector<double> buildMs;
    std::vector<double> buildReadyMs;
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        SliderView view(*store);
        buildMs.push_back(ms(timer));
        if (!waitForRange(view))
            return 1;
        buildReadyMs.push_back(ms(timer));
    }
    printRow("new scrubber, main thread (5 runs)", stats(buildMs));
    printRow("new scrubber, until its range is read (5 runs)", stats(buildReadyMs));
    result("new_scrubber_ready_ms_median", stats(buildReadyMs).medianMs);

    // A new scrubber over "All Time" on screen, then a slider position: the
    // time until its picture is shown, including reading the range.
    std::vector<double> firstPictureMs;
    for (int i = 0; i < 7; ++i) {
        timer.restart();
        SliderView view(*store);
        view.resize(900, 700);
        view.show();
        QSignalSpy shown(&view, &SliderView::imageShown);
        // Before the range is there the move waits for it, as a user's would.
        view.setSpeed(i == 0 ? 99.99999 : 100.0 * double(i) / 7.0);
        if (!shown.wait(20000)) {
            std::fprintf(stderr, "image did not appear\n");
            return 1;
        }
        firstPictureMs.push_back(ms(timer));
    }
    const Stats firstPicture = stats(firstPictureMs);
    printRow("new scrubber to the picture of a position (7)", firstPicture);
    result("first_picture_ms_median", firstPicture.medianMs);
    result("first_picture_ms_max", firstPicture.maxMs);

    SliderView slider(*store);
    slider.resize(900, 700);
    slider.show();
    if (!waitForRange(slider))
        return 1;
    std::fprintf(stderr, "\nscrubber over %zu captures (range All)\n", slider.captureCount());
    std::vector<double> rangeMs;
    std::vector<double> rangeReadyMs;
    for (PickerRange range : {PickerRange::Week, PickerRange::All, PickerRange::Day,
                              PickerRange::All, PickerRange::ThreeDay, PickerRange::All}) {
        timer.restart();
        slider.setPickerRange(range);
        rangeMs.push_back(ms(timer));
        if (!waitForRange(slider))
            return 1;
        rangeReadyMs.push_back(ms(timer));
    }
    printRow("range change, main thread (6 changes)", stats(rangeMs));
    printRow("range change, until frame update ran (6 changes)", stats(rangeReadyMs));

    // Main-thread time of a slider move: everything the move does before the
    // event loop runs again.
    QRandomGenerator random(7);
    std::vector<double> moveMs;
    for (int i = 0; i < 1000; ++i) {
        const double percent = random.bounded(100.0);
        timer.restart();
        slider.setSpeed(percent);
        moveMs.push_back(ms(timer));
        if (i % 50 == 0)
            QCoreApplication::processEvents();
    }
    const Stats move = stats(moveMs);
    printRow("slider move, main thread (1000 moves)", move);
    result("move_main_ms_median", move.medianMs);
    result("move_main_ms_max", move.maxMs);
    // The same positions again: what is left once the store's pages are in
    // memory, telling disk reads apart from work that grows with the archive.
    random.seed(7);
    std::vector<double> againMs;
    for (int i = 0; i < 1000; ++i) {
        const double percent = random.bounded(100.0);
        // A hair away first, so that the timed call below is a move again.
        slider.setSpeed(percent < 50 ? percent + 1e-7 : percent - 1e-7);
        timer.restart();
        slider.setSpeed(percent);
        againMs.push_back(ms(timer));
        if (i % 50 == 0)
            QCoreApplication::processEvents();
    }
    const Stats again = stats(againMs);
    printRow("the same 1000 moves again, pages in memory", again);
    result("move_main_cached_ms_median", again.medianMs);

    // From a move to the picture on screen, each move to a different file.
    QSignalSpy shown(&slider, &SliderView::imageShown);
    std::vector<double> showMs;
    const auto count = double(slider.captureCount());
    qint64 previousFile = -1;
    for (int i = 0; i < 60; ++i) {
        // Spread over the whole range; captures i and i + 12 share a file, so
        // each move goes to another file than the one on screen.
        qint64 position = (qint64(i) * 16661 + 5) % qint64(count);
        if (position % distinctPictures == previousFile)
            position = (position + 1) % qint64(count);
        previousFile = position % distinctPictures;
        const double percent = (double(position) + 0.5) * 100.0 / count;
        shown.clear();
        timer.restart();
        slider.setSpeed(percent);
        // The same file as on screen already counts as shown at once.
        if (shown.isEmpty() && !shown.wait(2000)) {
            std::fprintf(stderr, "image did not appear\n");
            return 1;
        }
        showMs.push_back(ms(timer));
    }
    const Stats show = stats(showMs);
    printRow("slider move to 1920x1080 picture on screen (60)", show);
    result("move_to_picture_ms_median", show.medianMs);
    result("move_to_picture_ms_max", show.maxMs);
    result("rss_scrubber_mib", double(bench::processMemoryKiB("VmRSS:")) / 1024.0);
    const QSize target = slider.screenshotArea()->size();
    std::fprintf(stderr, "  shown area %dx%d\n", target.width(), target.height());

    // The same pictures decoded at full size by Qt and scaled to the area,
    // interleaved with Kestrova's scaled decode so load on the machine hits
    // both alike.
    std::vector<double> fullMs;
    std::vector<double> scaledMs;
    for (int i = 0; i < 40; ++i) {
        const QString &picture = pictures[i % distinctPictures];
        timer.restart();
        QImageReader reader(picture);
        const QImage full =
            reader.read().scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        fullMs.push_back(ms(timer));
        timer.restart();
        const QImage ours = ImageLoader::decode(picture, target);
        scaledMs.push_back(ms(timer));
    }
    const Stats full = stats(fullMs);
    printRow("plain full decode + smooth scale, in process (40)", full);
    const Stats scaled = stats(scaledMs);
    printRow("Kestrova scaled decode alone, same thread (40)", scaled);
    std::fprintf(stderr, "  ratio scaled decode / plain full decode (medians): %.2f\n",
                 scaled.medianMs / full.medianMs);

    // What a user would otherwise run to look at the picture at that size.
    std::vector<double> ffmpegMs;
    for (int i = 0; i < 15; ++i) {
        QProcess ffmpeg;
        timer.restart();
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-nostdin", "-v", "error", "-i", pictures[i % distinctPictures], "-vf",
                      QStringLiteral("scale=%1:-2").arg(target.width() & ~1), "-f", "rawvideo",
                      "-y", "/dev/null"});
        if (!ffmpeg.waitForFinished(20000) || ffmpeg.exitCode() != 0) {
            std::fprintf(stderr, "ffmpeg unavailable\n");
            ffmpegMs.clear();
            break;
        }
        ffmpegMs.push_back(ms(timer));
    }
    std::fprintf(stderr, "  ratio move-to-picture / plain full decode (medians): %.2f\n",
                 show.medianMs / full.medianMs);
    if (!ffmpegMs.empty()) {
        const Stats ff = stats(ffmpegMs);
        printRow("ffmpeg decode + scale of the same file (15)", ff);
        std::fprintf(stderr, "  ratio move-to-picture / ffmpeg (medians): %.2f\n",
                     show.medianMs / ff.medianMs);
    }
    std::fprintf(stderr, "  targets: move < 16 ms (p90 %.3f: %s), picture < 50 ms (p90 %.3f: %s)\n",
                 move.p90Ms,
                 move.maxMs < 16 ? "met, also at max" : (move.p90Ms < 16 ? "met" : "NOT met"),
                 show.p90Ms, show.p90Ms < 50 ? "met" : "NOT met");

    // --- Day list --------------------------------------------------------------
    std::fprintf(stderr, "\nday list of one day in the same store\n");
    std::vector<double> appearMs;
    qint64 listed = 0;
    for (int i = 0; i < 11; ++i) {
        DailyView list(*store);
        list.resize(900, 700);
        timer.restart();
        list.show();
        appearMs.push_back(ms(timer));
        listed = list.sections().empty() ? 0 : list.sections().front().count;
    }
    const Stats appear = stats(appearMs);
    std::fprintf(stderr, "today holds %lld captures\n", listed);
    printRow("day list appears (11 runs)", appear);
    result("day_list_ms_median", appear.medianMs);
    std::vector<double> fetchMs;
    for (int i = 0; i < 11; ++i) {
        timer.restart();
        const auto day =
            store->fetchSlices(QDateTime::fromSecsSinceEpoch(lastDayStart + 3600)).value();
        fetchMs.push_back(ms(timer));
    }
    const Stats fetch = stats(fetchMs);
    printRow("reading the whole day from the store (11 runs)", fetch);
    std::fprintf(stderr, "  ratio appear / whole-day read (medians): %.2f; target < 100 ms: %s\n",
                 appear.medianMs / fetch.medianMs, appear.p90Ms < 100 ? "met" : "NOT met");

    // Cost of each new capture while the list and the scrubber are open,
    // measured as the store's save with and without the views listening.
    auto timeSaves = [&](qint64 startSecond) {
        std::vector<double> samples;
        for (int i = 0; i < 300; ++i) {
            timer.restart();
            (void)store->saveScreenshot(QUrl::fromLocalFile(pictures[0]),
                                        MediaTime{startSecond + i, 1}, std::nullopt);
            samples.push_back(ms(timer));
        }
        return stats(samples);
    };
    const Stats bare = timeSaves(lastSecond + 1);
    Stats withViews{};
    {
        DailyView list(*store);
        list.show();
        withViews = timeSaves(lastSecond + 400);
        std::fprintf(stderr, "today after the saves: %lld captures\n",
                     list.sections().front().count);
    }
    printRow("save a capture, no view open (300)", bare);
    printRow("save a capture, day list + scrubber open (300)", withViews);
    std::fprintf(stderr, "  ratio (medians): %.2f\n", withViews.medianMs / bare.medianMs);
    result("save_ms_median", withViews.medianMs);
    result("rss_peak_mib", double(bench::processMemoryKiB("VmHWM:")) / 1024.0);
    return 0;
}
