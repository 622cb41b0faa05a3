// Measures the views on a store of years of recording (35 full days of
// 28,800 captures: 1,008,000 captures):
//  - the scrubber: main-thread time of a slider move (frame update), and the
//    time from a move until the 1920x1080 screenshot is on screen, beside a
//    plain full-size decode plus scale in process and beside ffmpeg decoding
//    and scaling the same file (what a user would run without Kestrova);
//  - loading a range of a million captures into the scrubber;
//  - the day list of a 28,800-capture day: time to appear, beside reading the
//    whole day from the store, and the cost per new capture while it is open.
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

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrova;
using bench::stats;
using bench::Stats;

namespace {

constexpr qint64 totalCaptures = 35 * 28'800;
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

void seed(const QString &storePath, const QStringList &pictures) {
    QStringList urls;
    for (const QString &picture : pictures)
        urls << QUrl::fromLocalFile(picture).toString(QUrl::FullyEncoded);
    bench::seedCaptures(
        storePath, totalCaptures, capturesPerDay, firstCapture,
        [&urls](qint64 index, qint64) { return urls[int(index % urls.size())]; },
        [](qint64) { return QStringLiteral("Firefox"); });
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_views WORK_FOLDER\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    const QString pictureFolder = work + QStringLiteral("/pictures/Kestrova");
    QDir().mkpath(pictureFolder);
    QStringList pictures;
    for (int i = 0; i < distinctPictures; ++i)
        pictures << writePicture(pictureFolder, i);
    Preferences::standard().setValue(
        prefkeys::workingDirectoryBookmark,
        std::get<QByteArray>(Bookmark::create(QUrl::fromLocalFile(work + "/pictures"))));

    const QString storePath = work + QStringLiteral("/Tessaly.sqlite");
    auto opened = PersistenceController::open(storePath);
    if (auto *error = std::get_if<QString>(&opened)) {
        std::fprintf(stderr, "cannot open store: %s\n", qPrintable(*error));
        return 1;
    }
    auto store = std::move(std::get<std::unique_ptr<PersistenceController>>(opened));
    QElapsedTimer timer;
    timer.start();
    seed(storePath, pictures);
    std::fprintf(stderr, "seeded %lld captures (%lld per day) in %.1f s\n", totalCaptures,
                 capturesPerDay, double(timer.elapsed()) / 1000.0);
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
    SliderView slider(*store);
    slider.resize(900, 700);
    slider.show();
    if (!waitForRange(slider))
        return 1;
    std::fprintf(stderr, "\nscrubber over %zu captures (range All)\n", slider.captureCount());
    printRow("new scrubber, main thread (5 runs)", stats(buildMs));
    printRow("new scrubber, until its range is read (5 runs)", stats(buildReadyMs));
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
    std::vector<double> fetchMs;
    for (int i = 0; i < 11; ++i) {
        timer.restart();
        const auto day = store->fetchSlices(QDateTime::fromSecsSinceEpoch(lastDayStart + 3600));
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
            store->saveScreenshot(QUrl::fromLocalFile(pictures[0]), MediaTime{startSecond + i, 1},
                                  std::nullopt);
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
    return 0;
}
