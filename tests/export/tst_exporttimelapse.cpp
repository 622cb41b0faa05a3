#include "ExportFixtures.h"
#include "LogRecorder.h"

#include "archive/CaptureBytes.h"
#include "archive/Compaction.h"
#include "export/CapturePrefetcher.h"
#include "export/ExportStop.h"
#include "export/ExportTimelapse.h"
#include "foundation/Analytics.h"
#include "foundation/Bookmark.h"
#include "foundation/ConstructionError.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Preferences.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"
#include "store/Sqlite.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

const QDate exportDay(2026, 3, 10);
constexpr int exportTimeoutMs = 60000;

struct Posted {
    QString name;
    std::any object;
    bool onMainThread = false;
};

// Every export notification, in the order observers saw them.
class NotificationLog {
public:
    NotificationLog() {
        for (const QString &name :
             {notifications::startingMovieCreation, notifications::progressMovieCreation,
              notifications::urlForMovieCreated, notifications::imageCreationFromUrlFailed,
              notifications::somethingWentWrong, notifications::movieNote}) {
            m_observers.emplace_back(name, [this](const Notification &n) {
                std::lock_guard lock(m_mutex);
                m_posted.push_back({n.name, n.object, QThread::currentThread() == qApp->thread()});
            });
        }
    }

    std::vector<Posted> posted() const {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }
    // Names with runs of progress folded into one "progress-movie-creation".
    QStringList sequence() const {
        QStringList names;
        for (const Posted &p : posted()) {
            if (names.isEmpty() || names.last() != p.name ||
                p.name != notifications::progressMovieCreation)
                names.append(p.name);
        }
        return names;
    }
    std::vector<FrameProgress> progress() const {
        std::vector<FrameProgress> found;
        for (const Posted &p : posted()) {
            if (const auto *value = std::any_cast<FrameProgress>(&p.object))
                found.push_back(*value);
        }
        return found;
    }
    std::optional<QUrl> movieUrl() const {
        for (const Posted &p : posted()) {
            if (p.name == notifications::urlForMovieCreated)
                if (const auto *url = std::any_cast<QUrl>(&p.object))
                    return *url;
        }
        return std::nullopt;
    }
    std::optional<Error> error() const {
        for (const Posted &p : posted()) {
            if (const auto *error = std::any_cast<Error>(&p.object))
                return *error;
        }
        return std::nullopt;
    }
    bool allOnMainThread() const {
        for (const Posted &p : posted()) {
            if (!p.onMainThread)
                return false;
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Posted> m_posted;
    std::vector<ScopedObserver> m_observers;
};

// Runs `action` on the thread that writes `line` (the first line equal to it,
// or starting with it when `prefix`), right when it is written.
class OnLogLine {
public:
    OnLogLine(QString line, std::function<void()> action, bool prefix = false) {
        m_id = addLogListener([line = std::move(line), action = std::move(action), prefix,
                               done = std::make_shared<std::once_flag>()](const QString &written) {
            if (prefix ? written.startsWith(line) : written == line)
                std::call_once(*done, action);
        });
    }
    ~OnLogLine() { removeLogListener(m_id); }

private:
    int m_id = 0;
};

// Follows the screenshot reader against the frames being drawn: the last
// capture the reader has started on and the last frame the composition has
// started, and the furthest the reader ever got ahead. It can hold each read
// back until its frame has been asked for (a reader slower than the
// encoder), and wait for the reader to reach a capture.
class ReadingPace {
public:
    explicit ReadingPace(bool holdReadsBack = false) {
        m_logListener = addLogListener([this](const QString &line) {
            static const QString prefix = QStringLiteral("Starting frame: ");
            if (!line.startsWith(prefix))
                return;
            std::lock_guard lock(m_mutex);
            m_started = std::max(m_started, line.mid(prefix.size()).toLongLong());
            m_changed.notify_all();
        });
        CapturePrefetcher::beforeRead().install([this, holdReadsBack](qint64 index) {
            std::unique_lock lock(m_mutex);
            m_read = std::max(m_read, index);
            m_furthestLead = std::max(m_furthestLead, index - m_started);
            m_changed.notify_all();
            if (holdReadsBack && !m_changed.wait_for(lock, std::chrono::seconds(20),
                                                     [&] { return m_started >= index; }))
                m_heldTooLong = true;
        });
    }
    ~ReadingPace() {
        CapturePrefetcher::beforeRead().install({});
        removeLogListener(m_logListener);
    }

    // On any thread but the reader's: whether it reached capture `index`.
    bool waitForRead(qint64 index) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_read >= index; });
    }
    qint64 furthestLead() const {
        std::lock_guard lock(m_mutex);
        return m_furthestLead;
    }
    bool heldTooLong() const {
        std::lock_guard lock(m_mutex);
        return m_heldTooLong;
    }

private:
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    qint64 m_read = -1;
    qint64 m_started = -1;
    qint64 m_furthestLead = 0;
    bool m_heldTooLong = false;
    int m_logListener = 0;
};

// A page of dark text on white, with `typed` characters in reading order and
// a bar down the left; each character is a 5 x 8 pattern of its own.
Painter typedText(int typed) {
    return [typed](int x, int y) -> Rgb {
        if (x < 24)
            return {60, 70, 90};
        const int column = (x - 24) / 6;
        const int row = y / 12;
        const int cell = row * 49 + column;
        const int cx = (x - 24) % 6;
        const int cy = y % 12;
        if (cell >= typed || column >= 49 || cx == 5 || cy < 2 || cy >= 10)
            return {250, 250, 250};
        const uint32_t pattern = uint32_t(cell + 1) * 2654435761u;
        const bool ink = (pattern >> ((cx * 8 + (cy - 2)) % 32)) & 1u;
        return ink ? Rgb{30, 30, 30} : Rgb{250, 250, 250};
    };
}

QStringList unfinishedFiles(const QString &folder) {
    return QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
}

QStringList movies(const QString &folder) {
    return QDir(folder).entryList({QStringLiteral("daily-kestrova_*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class ExportTimelapseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        usePrivateHome(m_home);
    }

    void init() {
        m_temporary = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temporary->isValid());
        auto opened =
            PersistenceController::open(m_temporary->filePath(QStringLiteral("Tessaly.sqlite")));
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        m_nextSecond = 0;
        m_shots.clear();
        Preferences::standard().remove(prefkeys::workingDirectoryBookmark);
        m_output = m_temporary->filePath(QStringLiteral("movies"));
        QVERIFY(QDir().mkpath(m_output));
    }
    void cleanup() { m_store.reset(); }

    // Frame k shows screenshot k over the blue canvas, lower-left corners
    // together; what cannot be read leaves the canvas showing.
    void drawsEachScreenshotOverItsFrame() {
        addShot(QStringLiteral("0.jpg"), 64, 48, solid(red));
        addShot(QStringLiteral("1.jpg"), 64, 48, solid(green));
        addShot(QStringLiteral("2-smaller.jpg"), 32, 16, solid(white));
        // Larger: only its lower-left 64 x 48 (yellow) fits in the frame.
        addShot(QStringLiteral("3-larger.jpg"), 96, 80,
                [](int x, int y) { return x < 64 && y >= 32 ? yellow : green; });
        addFile(QStringLiteral("4-broken.jpg"), QByteArray("\xff\xd8 broken", 9));
        addShot(QStringLiteral("5-full-chroma.jpg"), 64, 48, solid(grey), TJSAMP_444);
        addSlice(QUrl::fromLocalFile(m_temporary->filePath(QStringLiteral("6-missing.jpg"))));
        addShot(QStringLiteral("7.jpg"), 64, 48, solid(white));

        NotificationLog posted;
        LogRecorder log;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const qint64 eventsBefore = Analytics::count(events::exportTimelapse);
        exportTimelapse(*m_store, QDateTime(exportDay, QTime(15, 30)),
                        QUrl::fromLocalFile(m_output));
        QTRY_VERIFY_WITH_TIMEOUT(posted.sequence().size() >= 3, exportTimeoutMs);
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::progressMovieCreation,
                                                 notifications::urlForMovieCreated}));
        QVERIFY(posted.allOnMainThread());
        QCOMPARE(Analytics::count(events::exportTimelapse), eventsBefore + 1);
        const std::vector<FrameProgress> progress = posted.progress();
        QCOMPARE(int(progress.size()), 8);
        for (std::size_t i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i].first >= progress[i - 1].first);
        QCOMPARE(progress.back(), FrameProgress(8, 8));

        const QUrl url = *posted.movieUrl();
        const QRegularExpression name(QStringLiteral("^daily-kestrova_([1-9][0-9]*)\\.mov$"));
        const auto match = name.match(url.fileName());
        QVERIFY2(match.hasMatch(), qPrintable(url.fileName()));
        QVERIFY(match.captured(1).toLongLong() >= before &&
                match.captured(1).toLongLong() <= after);
        QCOMPARE(QFileInfo(url.toLocalFile()).dir().path(), m_output);
        QVERIFY(unfinishedFiles(m_output).isEmpty());
        QVERIFY(QFile::exists(QDir(m_output).filePath(QStringLiteral("background.mov"))));
        QCOMPARE(log.count(QStringLiteral("No output image found")), 2);
        QVERIFY(log.contains(QStringLiteral("request comp time: MediaTime(value: 7, timescale: 30, "
                                            "flags: valid, epoch: 0)")));

        const DecodedMovie movie = decodeMovie(url.toLocalFile());
        QVERIFY(movie.opened);
        QCOMPARE(movie.codec, QStringLiteral("h264"));
        QCOMPARE(movie.pixelFormat, QStringLiteral("yuv420p"));
        QCOMPARE(movie.width, 64);
        QCOMPARE(movie.height, 48);
        QCOMPARE(int(movie.frames.size()), 8);
        for (int k = 0; k < 8; ++k)
            QVERIFY2(movie.frames[std::size_t(k)].isAtFrame(k, 30), qPrintable(QString::number(k)));

        // Regions, away from their edges where colours bleed.
        struct Region {
            int frame, left, top, right, bottom;
            Rgb colour;
        };
        const Region regions[] = {
            {0, 2, 2, 62, 46, red},    {1, 2, 2, 62, 46, green},
            {2, 2, 34, 30, 46, white}, // the smaller shot, lower left
            {2, 36, 2, 62, 46, blue},  // blue to its right
            {2, 2, 2, 62, 28, blue},   // and above it
            {3, 2, 2, 62, 46, yellow}, {4, 0, 0, 64, 48, blue},
            {5, 2, 2, 62, 46, grey},   {6, 0, 0, 64, 48, blue},
            {7, 2, 2, 62, 46, white},
        };
        for (const Region &r : regions) {
            const DecodedFrame &frame = movie.frames[std::size_t(r.frame)];
            for (int y = r.top; y < r.bottom; ++y) {
                for (int x = r.left; x < r.right; ++x) {
                    if (!near(frame.at(x, y), r.colour))
                        QFAIL(qPrintable(QStringLiteral("frame %1 at (%2, %3) is %4, not %5")
                                             .arg(r.frame)
                                             .arg(x)
                                             .arg(y)
                                             .arg(text(frame.at(x, y)), text(r.colour))));
                }
            }
        }
    }

    // JPEG samples are full range, video's limited: colours must come out
    // as they went in, from black to white.
    void keepsColoursThroughTheRangeChange() {
        const Rgb stripes[] = {{0, 0, 0},   {255, 255, 255}, {40, 40, 40},  {215, 215, 215},
                               {255, 0, 0}, {0, 255, 0},     {30, 60, 200}, {250, 200, 20}};
        addShot(
            QStringLiteral("stripes.jpg"), 128, 32, [&](int x, int) { return stripes[x / 16]; },
            TJSAMP_420, 100);
        const ExportOutcome outcome = runExport(m_output);
        QCOMPARE(outcome, ExportOutcome::finished);
        const DecodedMovie movie = decodeMovie(onlyMovie(m_output));
        QCOMPARE(int(movie.frames.size()), 1);
        for (int s = 0; s < 8; ++s) {
            const Rgb seen = movie.frames[0].at(s * 16 + 8, 16);
            QVERIFY2(near(seen, stripes[s], 6), qPrintable(QStringLiteral("stripe %1 is %2, not %3")
                                                               .arg(s)
                                                               .arg(text(seen), text(stripes[s]))));
        }
    }

    // 4:2:0 video has no odd sizes: the frame grows by one pixel to the right
    // and at the top, where the canvas shows, and the screenshot keeps every
    // pixel.
    void oddSizesGrowByOnePixel() {
        addShot(QStringLiteral("a.jpg"), 33, 17, solid(red));
        addShot(QStringLiteral("b.jpg"), 33, 17, solid(green));
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        const DecodedMovie movie = decodeMovie(onlyMovie(m_output));
        QCOMPARE(movie.width, 34);
        QCOMPARE(movie.height, 18);
        QCOMPARE(int(movie.frames.size()), 2);
        const Rgb expected[] = {red, green};
        for (int k = 0; k < 2; ++k) {
            const DecodedFrame &frame = movie.frames[std::size_t(k)];
            // The added top row and right column show the canvas, though
            // their chroma is shared with the screenshot's edge.
            for (const Rgb &added : {frame.at(16, 0), frame.at(33, 9)})
                QVERIFY2(added[2] > added[0] + 20 && added[2] > added[1] + 20,
                         qPrintable(text(added)));
            // A picture this small next to a saturated edge is where the
            // movie's compression shows most (the second frame's chroma has
            // not settled after the change from red): colours, not shades,
            // are checked. Each pixel's strongest channel is the expected
            // colour's, well clear of the other two.
            const auto sameColour = [](const Rgb &seen, const Rgb &wanted) {
                const int strongest =
                    int(std::max_element(wanted.begin(), wanted.end()) - wanted.begin());
                for (int c = 0; c < 3; ++c) {
                    if (c != strongest && seen[strongest] < seen[c] + 100)
                        return false;
                }
                return true;
            };
            for (int y = 3; y < 16; ++y)
                for (int x = 1; x < 31; ++x)
                    QVERIFY2(sameColour(frame.at(x, y), expected[k]),
                             qPrintable(QStringLiteral("frame %1 at (%2, %3) is %4")
                                            .arg(k)
                                            .arg(x)
                                            .arg(y)
                                            .arg(text(frame.at(x, y)))));
        }
    }

    // Captures of several displays together can be wider than players open:
    // the movie is made smaller by a factor JPEG decodes to directly, and
    // every capture of that size fills it, left monitor left, right monitor
    // right (the canvas, blue, shows nowhere); sizes players open stay as
    // they are.
    void aDesktopTooWideToPlayIsShrunk_data() {
        QTest::addColumn<QSize>("capture");
        QTest::addColumn<QSize>("movie");
        QTest::newRow("two 2560 monitors") << QSize(5120, 720) << QSize(3840, 540);
        QTest::newRow("8K wide") << QSize(7680, 400) << QSize(3840, 200);
        QTest::newRow("4096 wide plays as it is") << QSize(4096, 400) << QSize(4096, 400);
    }
    void aDesktopTooWideToPlayIsShrunk() {
        QFETCH(QSize, capture);
        QFETCH(QSize, movie);
        const int half = capture.width() / 2;
        const Painter halves = [half](int x, int) {
            return x < half ? red : white;
        };
        addShot(QStringLiteral("a.jpg"), capture.width(), capture.height(), halves);
        addShot(QStringLiteral("b.jpg"), capture.width(), capture.height(), solid(green));
        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        // The sheet (and the command) say why the movie is smaller.
        QStringList notes;
        for (const Posted &p : posted.posted())
            if (p.name == notifications::movieNote)
                notes << *std::any_cast<QString>(&p.object);
        if (movie == capture)
            QVERIFY(notes.isEmpty());
        else
            QCOMPARE(notes, QStringList{QStringLiteral("The captures show %1 × %2 pixels (all "
                                                       "displays), more than video players open; "
                                                       "the movie is %3 × %4.")
                                            .arg(capture.width())
                                            .arg(capture.height())
                                            .arg(movie.width())
                                            .arg(movie.height())});
        const DecodedMovie decoded = decodeMovie(onlyMovie(m_output));
        QCOMPARE(QSize(decoded.width, decoded.height), movie);
        QCOMPARE(int(decoded.frames.size()), 2);
        const DecodedFrame &first = decoded.frames[0];
        const int y = movie.height() / 2;
        QVERIFY2(near(first.at(movie.width() / 4, y), red, 20),
                 qPrintable(text(first.at(movie.width() / 4, y))));
        // Just right of the middle: the right monitor, only if shrunk as a whole.
        QVERIFY(near(first.at(movie.width() / 2 + movie.width() / 16, y), white, 20));
        QVERIFY(near(first.at(movie.width() - 2, 1), white, 20));
        QVERIFY(near(decoded.frames[1].at(movie.width() - 2, movie.height() - 2), green, 20));
    }

    // A stretch of someone typing, with quiet moments, comes out close to its
    // screenshots in few bytes, one frame per capture at its time. The
    // options that decide the export's memory (a bounded lookahead, one
    // B-frame, two reference frames, slice threads that hold no frames of
    // their own) are read
    // back from the encoder's own note in the stream: raising any of them
    // costs several megabytes per frame of a screen, which only the
    // benchmark would show.
    void aTypedStretchStaysCloseToItsScreenshotsInFewBytes() {
        constexpr int width = 320;
        constexpr int height = 192;
        constexpr int captures = 72;
        std::vector<QByteArray> jpegs;
        int typed = 10;
        for (int k = 0; k < captures; ++k) {
            // Every seventh capture is a quiet one: the same file again.
            if (k % 7 == 6) {
                addSlice(m_shots.back());
                jpegs.push_back(jpegs.back());
                continue;
            }
            typed += 3 + k % 4;
            addShot(QStringLiteral("typed-%1.jpg").arg(k), width, height, typedText(typed),
                    TJSAMP_420, 75);
            QFile file(m_shots.back().toLocalFile());
            QVERIFY(file.open(QIODevice::ReadOnly));
            jpegs.push_back(file.readAll());
        }
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        const QString path = onlyMovie(m_output);
        const DecodedMovie movie = decodeMovie(path);
        QCOMPARE(int(movie.frames.size()), captures);

        TurboJpegHandle decompressor = makeJpegDecompressor();
        std::vector<uint8_t> expected(std::size_t(width) * height * 3);
        double squaredError = 0;
        for (int k = 0; k < captures; ++k) {
            const DecodedFrame &frame = movie.frames[std::size_t(k)];
            QVERIFY2(frame.isAtFrame(k, 30), qPrintable(QString::number(k)));
            const QByteArray &jpeg = jpegs[std::size_t(k)];
            QCOMPARE(tjDecompress2(decompressor.get(),
                                   reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                   static_cast<unsigned long>(jpeg.size()), expected.data(), width,
                                   width * 3, height, TJPF_RGB, 0),
                     0);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const double d = double(frame.rgb[i]) - double(expected[i]);
                squaredError += d * d;
            }
        }
        const double meanSquaredError = squaredError / double(expected.size() * captures);
        const double psnr = 10 * std::log10(255.0 * 255.0 / meanSquaredError);
        const qint64 bytes = QFileInfo(path).size();
        // Today about 42 dB in about 24 KB: a coarser encoder loses decibels
        // on text first (a crf of 30 falls below 40.5), a careless one
        // spends many more bytes.
        QVERIFY2(psnr >= 40.5, qPrintable(QString::number(psnr)));
        QVERIFY2(bytes <= 30000, qPrintable(QString::number(bytes)));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray contents = file.readAll();
        for (const char *option :
             {" rc_lookahead=22 ", " bframes=1 ", " ref=1 ", " sliced_threads=1 "})
            QVERIFY2(contents.contains(option), option);
    }

    void failsWithoutAReadableScreenshot_data() {
        QTest::addColumn<QString>("only");        // empty: no captures that day
        QTest::addColumn<QByteArray>("contents"); // null: the file is missing
        QTest::newRow("no captures") << QString() << QByteArray();
        QTest::newRow("only file missing") << "gone.jpg" << QByteArray();
        QTest::newRow("only file broken") << "broken.jpg" << QByteArray("GIF89a");
    }
    void failsWithoutAReadableScreenshot() {
        QFETCH(QString, only);
        QFETCH(QByteArray, contents);
        // A capture of the day before must not count.
        addSlice(shotFile(QStringLiteral("yesterday.jpg"), 32, 32, solid(red)),
                 QDateTime(exportDay.addDays(-1), QTime(23, 59, 59)).toSecsSinceEpoch());
        if (!only.isEmpty()) {
            if (contents.isNull())
                addSlice(QUrl::fromLocalFile(m_temporary->filePath(only)));
            else
                addFile(only, contents);
        }
        NotificationLog posted;
        LogRecorder log;
        const qint64 eventsBefore = Analytics::count(events::exportTimelapse);
        QCOMPARE(runExport(m_output), ExportOutcome::failed);
        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::imageCreationFromUrlFailed}));
        QVERIFY(posted.allOnMainThread());
        QCOMPARE(log.contains(QStringLiteral("No Urls found -- early exit")), only.isEmpty());
        QCOMPARE(Analytics::count(events::exportTimelapse), eventsBefore + 1);
        QVERIFY(movies(m_output).isEmpty());
    }

    // A bad first capture no longer costs the day: the movie takes its size
    // from the first capture that decodes, and the bad one's frame shows the
    // canvas.
    void exportsTheDayPastABadFirstCapture_data() {
        QTest::addColumn<QByteArray>("contents"); // null: the file is missing
        QTest::newRow("first file missing") << QByteArray();
        QTest::newRow("first file empty") << QByteArray("");
        QTest::newRow("first file not a JPEG") << QByteArray("GIF89a");
        QTest::newRow("first file claims 16000 x 16000") << jpegClaimingSize(16000, 16000);
        // Decodes past its damage at the size it claims, into a grey picture
        // that its own frame still shows.
        QTest::newRow("first file damaged, claiming 8000 x 8000") << jpegClaimingSize(8000, 8000);
        QTest::newRow("first file of 3 GB") << QByteArray("sparse");
    }
    void exportsTheDayPastABadFirstCapture() {
        QFETCH(QByteArray, contents);
        if (contents.isNull())
            addSlice(QUrl::fromLocalFile(m_temporary->filePath(QStringLiteral("gone.jpg"))));
        else
            addFile(QStringLiteral("bad.jpg"),
                    contents == "sparse" ? jpegBytes(64, 64, solid(white)) : contents);
        if (contents == "sparse")
            QVERIFY(QFile::resize(m_temporary->filePath(QStringLiteral("bad.jpg")),
                                  3LL * 1024 * 1024 * 1024));
        addShot(QStringLiteral("a.jpg"), 48, 32, solid(green));
        addShot(QStringLiteral("b.jpg"), 48, 32, solid(red));
        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        const DecodedMovie movie = decodeMovie(posted.movieUrl()->toLocalFile());
        QCOMPARE(movie.width, 48);
        QCOMPARE(movie.height, 32);
        QCOMPARE(int(movie.frames.size()), 3);
        if (!QByteArray(QTest::currentDataTag()).startsWith("first file damaged"))
            QVERIFY(near(movie.frames[0].at(24, 16), blue));
        QVERIFY(near(movie.frames[1].at(24, 16), green));
        QVERIFY(near(movie.frames[2].at(24, 16), red));
    }

    // An index that cannot be read is reported as such, not as a day
    // without captures.
    void reportsAnIndexThatCannotBeRead() {
        addShot(QStringLiteral("a.jpg"), 32, 32, solid(red));
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(m_store->storePath()).constData(), &raw),
                     SQLITE_OK);
            const sqlite::DatabaseHandle other(raw);
            QCOMPARE(sqlite3_exec(raw, "ALTER TABLE slice RENAME TO slice_elsewhere", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
        }
        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::failed);
        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::somethingWentWrong}));
        const QString description = posted.error()->localizedDescription;
        QVERIFY2(description.contains(QStringLiteral("The index of captures %1 could not be read")
                                          .arg(m_store->storePath())),
                 qPrintable(description));
        QVERIFY2(description.contains(QLatin1String("no such table")), qPrintable(description));
    }

    // The movie and the filmstrip are the user's alone, whatever the umask,
    // unless the umask asks for less.
    void filesAreReadableByTheUserAlone_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("mode");
        QTest::newRow("umask 000") << 0000 << 0600;
        QTest::newRow("umask 022") << 0022 << 0600;
        QTest::newRow("umask 277") << 0277 << 0400;
    }
    void filesAreReadableByTheUserAlone() {
        QFETCH(int, mask);
        QFETCH(int, mode);
        addShot(QStringLiteral("a.jpg"), 32, 32, solid(red));
        NotificationLog posted;
        {
            const ScopedUmask umask(mode_t(mask & 0777));
            QCOMPARE(runExport(m_output), ExportOutcome::finished);
        }
        QCOMPARE(modeOf(posted.movieUrl()->toLocalFile()), mode);
        QCOMPARE(modeOf(QDir(m_output).filePath(QStringLiteral("background.mov"))), mode);
    }

    // Symlinks another user plants at the names the movie is written under
    // are never written through: the unfinished file is created exclusively,
    // and the finished movie never replaces what the export did not make.
    void neverWritesThroughAPlantedSymlink_data() {
        QTest::addColumn<QString>("prefix"); // of the name planted
        QTest::addColumn<QString>("message");
        QTest::newRow("unfinished movie") << ".daily-kestrova_"
                                          << "could not be created (File exists)";
        QTest::newRow("finished movie") << "daily-kestrova_"
                                        << "was not put in its place";
    }
    void neverWritesThroughAPlantedSymlink() {
        QFETCH(QString, prefix);
        QFETCH(QString, message);
        addShot(QStringLiteral("a.jpg"), 32, 32, solid(red));
        addShot(QStringLiteral("b.jpg"), 32, 32, solid(green));
        const QString victim = m_temporary->filePath(QStringLiteral("notes.txt"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("mine");
        }
        const ScopedRaceHook hook([&](const QString &path) {
            if (QFileInfo(path).fileName().startsWith(prefix))
                QFile::link(victim, path);
        });
        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::failed);
        // Reading ahead started with the composition, and ended with it.
        QCOMPARE(CapturePrefetcher::running(), 0);
        QVERIFY(!posted.movieUrl());
        QVERIFY2(posted.error()->localizedDescription.contains(message),
                 qPrintable(posted.error()->localizedDescription));
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mine"));
        // Our own unfinished file is gone; the planted link is left for the
        // user to see.
        for (const QString &name : unfinishedFiles(m_output))
            QVERIFY(QFileInfo(QDir(m_output).filePath(name)).isSymLink());
    }

    // Unfinished movies of exports that were killed are removed at the next
    // export into their folder once a day old; nothing else is touched.
    void removesStaleUnfinishedMovies() {
        addShot(QStringLiteral("a.jpg"), 32, 32, solid(red));
        const QDateTime now = QDateTime::currentDateTime();
        const QString target = m_temporary->filePath(QStringLiteral("kept.txt"));
        QVERIFY(QFile(target).open(QIODevice::WriteOnly));
        struct Leftover {
            QString name;
            qint64 ageSeconds;
            bool symlink;
            bool removed;
        };
        // A process that has ended: an export killed before it finished.
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForStarted(10000));
        const QString killed = QString::number(ended.processId());
        QVERIFY(ended.waitForFinished(10000));
        const QString running = QString::number(QCoreApplication::applicationPid());
        const std::vector<Leftover> leftovers{
            {".daily-kestrova_1780000000.mov." + running + "-0.part", 2 * 86400, false, true},
            {".daily-kestrova_1780000001.mov." + running + "-1.part", 3600, false, false},
            {".daily-kestrova_1780000002.mov." + running + "-2.part", 2 * 86400, true, false},
            {".daily-kestrova_1780000004.mov." + killed + "-0.part", 60, false, true},
            {".daily-kestrova_1780000005.mov." + killed + "-1.part", 60, true, false},
            {".notes.txt.part", 2 * 86400, false, false},
            {"daily-kestrova_1780000003.mov", 2 * 86400, false, false},
        };
        for (const Leftover &leftover : leftovers) {
            const QString path = QDir(m_output).filePath(leftover.name);
            if (leftover.symlink) {
                QVERIFY(QFile::link(target, path));
                continue;
            }
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("unfinished");
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(now.addSecs(-leftover.ageSeconds),
                                     QFileDevice::FileModificationTime));
        }
        LogRecorder log;
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        for (const Leftover &leftover : leftovers) {
            const QFileInfo info(QDir(m_output).filePath(leftover.name));
            QVERIFY2((info.isSymLink() || info.exists()) != leftover.removed,
                     qPrintable(leftover.name));
        }
        QVERIFY(QFile::exists(target));
        QCOMPARE(log.startingWith(QStringLiteral("Removed the unfinished movie ")).size(), 2);
    }

    void reportsAFolderThatCannotTakeTheMovie_data() {
        QTest::addColumn<bool>("readOnly"); // else: the folder is gone
        QTest::newRow("folder vanished") << false;
        QTest::newRow("read-only folder") << true;
    }
    void reportsAFolderThatCannotTakeTheMovie() {
        QFETCH(bool, readOnly);
        addShot(QStringLiteral("a.jpg"), 32, 32, solid(red));
        addShot(QStringLiteral("b.jpg"), 32, 32, solid(green));
        const QString folder = m_temporary->filePath(QStringLiteral("target"));
        std::unique_ptr<ReadOnlyFolder> guard;
        if (readOnly) {
            QVERIFY(QDir().mkpath(folder));
            guard = std::make_unique<ReadOnlyFolder>(folder);
            if (!guard->isReadOnly())
                QSKIP("this file system cannot make a folder read-only here");
        }
        NotificationLog posted;
        LogRecorder log;
        QCOMPARE(runExport(folder), ExportOutcome::failed);
        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::somethingWentWrong}));
        const std::optional<Error> error = posted.error();
        QVERIFY(error.has_value());
        QVERIFY2(error->localizedDescription.contains(folder),
                 qPrintable(error->localizedDescription));
        QVERIFY(log.contains(QStringLiteral("Error is: ") + error->localizedDescription));
        guard.reset();
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("background.mov"))));
    }

    // The disk fills up while the movie is written: the user is told, and
    // no file that looks like a finished movie is left.
    void reportsAFullDisk() {
        const QString folder = m_temporary->filePath(QStringLiteral("small-disk"));
        const SmallDisk disk(folder, QStringLiteral("256k"));
        if (!disk.mounted())
            QSKIP("mounting a small file system needs root and tmpfs");

        // Noise does not compress: a few frames overflow the disk.
        uint32_t seed = 12345;
        auto noise = [&seed](int, int) {
            seed = seed * 1664525u + 1013904223u;
            return Rgb{int(seed >> 24), int((seed >> 16) & 255), int((seed >> 8) & 255)};
        };
        for (int i = 0; i < 12; ++i)
            addShot(QStringLiteral("noise%1.jpg").arg(i), 320, 240, noise, TJSAMP_420, 95);

        NotificationLog posted;
        QCOMPARE(runExport(folder), ExportOutcome::failed);
        QCOMPARE(posted.sequence().last(), notifications::somethingWentWrong);
        QVERIFY(!posted.movieUrl());
        QVERIFY2(posted.error()->localizedDescription.contains(QLatin1String("No space left")),
                 qPrintable(posted.error()->localizedDescription));
        QVERIFY(movies(folder).isEmpty());
        QVERIFY(unfinishedFiles(folder).isEmpty());
    }

    // Every stop request raises the flag the composition reads, with a log
    // line each, whoever asked; clearing it is the composition's start.
    void stopRequestsRaiseTheStopFlag() {
        ExportStop &stop = ExportStop::instance();
        stop.clear();
        LogRecorder log;
        NotificationCenter::defaultCenter().post(notifications::stopMovieExport);
        NotificationCenter::defaultCenter().post(notifications::stopMovieExport);
        QVERIFY(stop.isRequested());
        QCOMPARE(log.count("Received a request to stop exporting."), 2);
        stop.clear();
        QVERIFY(!stop.isRequested());
    }

    // A stop request while frames are drawn: the rest is skipped, the export
    // ends without a movie, and without an error: the user asked for it.
    void stopDuringCompositionEndsWithoutAMovie() {
        for (int i = 0; i < 12; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 32, 32, solid(i % 2 ? red : green));
        LogRecorder log;
        NotificationLog posted;
        OnLogLine stop(QStringLiteral("Finished frame: 2"),
                       [] { ExportStop::instance().request(); });
        QCOMPARE(runExport(m_output), ExportOutcome::stopped);

        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::progressMovieCreation}));
        QCOMPARE(int(posted.progress().size()), 3);
        QStringList expectedSkips;
        for (int k = 3; k < 12; ++k)
            expectedSkips.append(QStringLiteral("Skipping frame: %1").arg(k));
        QCOMPARE(log.startingWith(QStringLiteral("Skipping frame: ")), expectedSkips);
        QVERIFY(movies(m_output).isEmpty());
        QVERIFY(unfinishedFiles(m_output).isEmpty());
    }

    // Screenshots are read and decoded ahead of the frame being encoded, on
    // a thread of their own. Whether that reader is slower than the encoder
    // or free to run ahead, every frame shows its own capture: runs of
    // identical captures, unreadable ones between them, and one drawn over
    // the canvas; and the reader never holds more than two captures ahead.
    void framesKeepTheirOrderWhateverTheReadingPace_data() {
        QTest::addColumn<bool>("holdReadsBack");
        QTest::newRow("reader free to run ahead") << false;
        QTest::newRow("reader slower than the encoder") << true;
    }
    void framesKeepTheirOrderWhateverTheReadingPace() {
        QFETCH(bool, holdReadsBack);
        const QUrl a = shotFile(QStringLiteral("a.jpg"), 64, 48, solid(red));
        const QUrl b = shotFile(QStringLiteral("b.jpg"), 64, 48, solid(green));
        const QUrl c = shotFile(QStringLiteral("c.jpg"), 64, 48, solid(yellow));
        const QUrl smaller = shotFile(QStringLiteral("smaller.jpg"), 32, 16, solid(white));
        const QUrl broken =
            QUrl::fromLocalFile(m_temporary->filePath(QStringLiteral("broken.jpg")));
        {
            QFile file(broken.toLocalFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("\xff\xd8 broken", 9));
        }
        const QUrl missing = QUrl::fromLocalFile(m_temporary->filePath(QStringLiteral("gone.jpg")));
        struct Frame {
            QUrl capture;
            Rgb centre;
        };
        const std::vector<Frame> frames{
            {a, red},        {b, green},  {b, green},  {broken, blue},  {b, green},  {b, green},
            {missing, blue}, {c, yellow}, {c, yellow}, {smaller, blue}, {c, yellow}, {a, red},
        };
        for (const Frame &frame : frames)
            addSlice(frame.capture);

        LogRecorder log;
        NotificationLog posted;
        ReadingPace pace(holdReadsBack);
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        QVERIFY(!pace.heldTooLong());
        QVERIFY2(pace.furthestLead() <= 2, qPrintable(QString::number(pace.furthestLead())));
        QCOMPARE(CapturePrefetcher::running(), 0);
        QCOMPARE(posted.progress().back(), FrameProgress(12, 12));
        QCOMPARE(log.count(QStringLiteral("No output image found")), 2);

        const DecodedMovie movie = decodeMovie(posted.movieUrl()->toLocalFile());
        QCOMPARE(int(movie.frames.size()), int(frames.size()));
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const Rgb seen = movie.frames[k].at(32, 12);
            QVERIFY2(near(seen, frames[k].centre),
                     qPrintable(QStringLiteral("frame %1 is %2, not %3")
                                    .arg(k)
                                    .arg(text(seen), text(frames[k].centre))));
        }
        // The smaller capture, drawn over the canvas, at the lower left.
        QVERIFY(near(movie.frames[9].at(12, 40), white));
    }

    // A stop request while captures wait, read ahead: the reading ends with
    // the export, before its outcome is told, and nothing read ahead is
    // drawn.
    void stopWhileCapturesWaitEndsTheReading() {
        for (int i = 0; i < 12; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 32, 32, solid(i % 2 ? red : green));
        LogRecorder log;
        NotificationLog posted;
        ReadingPace pace;
        bool readAhead = false;
        // Frames 0 and 1 are drawn; captures 2 and 3 are read meanwhile.
        OnLogLine stop(QStringLiteral("Finished frame: 1"), [&] {
            readAhead = pace.waitForRead(3);
            ExportStop::instance().request();
        });
        QCOMPARE(runExport(m_output), ExportOutcome::stopped);
        QCOMPARE(CapturePrefetcher::running(), 0);
        QVERIFY(readAhead);

        QCOMPARE(int(posted.progress().size()), 2);
        QStringList expectedSkips;
        for (int k = 2; k < 12; ++k)
            expectedSkips.append(QStringLiteral("Skipping frame: %1").arg(k));
        QCOMPARE(log.startingWith(QStringLiteral("Skipping frame: ")), expectedSkips);
        QVERIFY(movies(m_output).isEmpty());
        QVERIFY(unfinishedFiles(m_output).isEmpty());
    }

    // Memory running out while a capture is read ahead fails the export
    // with the sentence it always had, when the encoder reaches that frame.
    void runningOutOfMemoryAheadFailsTheExport() {
        for (int i = 0; i < 6; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 32, 32, solid(i % 2 ? red : green));
        CapturePrefetcher::beforeRead().install([](qint64 index) {
            if (index == 3)
                throw std::bad_alloc();
        });
        struct Uninstall {
            ~Uninstall() { CapturePrefetcher::beforeRead().install({}); }
        } uninstall;
        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::failed);
        QCOMPARE(CapturePrefetcher::running(), 0);
        QCOMPARE(posted.sequence(), QStringList({notifications::startingMovieCreation,
                                                 notifications::progressMovieCreation,
                                                 notifications::somethingWentWrong}));
        QCOMPARE(posted.progress().back(), FrameProgress(3, 6));
        QCOMPARE(posted.error()->localizedDescription,
                 QStringLiteral("There is not enough memory to export the movie."));
        QVERIFY(movies(m_output).isEmpty());
        QVERIFY(unfinishedFiles(m_output).isEmpty());
    }

    // A compacted day: its pictures come out of the archive, read ahead as
    // files are, and each frame still shows its own capture.
    void exportsACompactedDay() {
        const Rgb colours[] = {red, green, green, yellow, white, red};
        for (int i = 0; i < 6; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 128, 96, solid(colours[i]));
        {
            sqlite3 *raw = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(m_store->storePath()).constData(), &raw),
                     SQLITE_OK);
            const sqlite::DatabaseHandle db(raw);
            QCOMPARE(sqlite::execute(raw, "UPDATE slice SET text_state = 1"), SQLITE_OK);
        }
        Compaction::Options options;
        options.before = std::numeric_limits<qint64>::max();
        options.idlePriority = false;
        const Result<Compaction::Report> report = Compaction::run(m_store->storePath(), options);
        QVERIFY2(report.ok(), qPrintable(report ? QString() : report.failure().describe()));
        QCOMPARE(report->captures, qint64(6));
        for (const QUrl &shot : m_shots)
            QVERIFY(!QFile::exists(shot.toLocalFile()));
        capturebytes::setStorePath(m_store->storePath());
        struct Restore {
            ~Restore() { capturebytes::setStorePath({}); }
        } restore;

        NotificationLog posted;
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        QCOMPARE(CapturePrefetcher::running(), 0);
        const DecodedMovie movie = decodeMovie(posted.movieUrl()->toLocalFile());
        QCOMPARE(movie.width, 128);
        QCOMPARE(movie.height, 96);
        QCOMPARE(int(movie.frames.size()), 6);
        for (std::size_t k = 0; k < 6; ++k) {
            const Rgb seen = movie.frames[k].at(64, 48);
            QVERIFY2(near(seen, colours[k]), qPrintable(QStringLiteral("frame %1 is %2, not %3")
                                                            .arg(k)
                                                            .arg(text(seen), text(colours[k]))));
        }
    }

    // The composition clears the flag when it starts: a stop request while
    // the canvas is written is lost, and that export runs to its end.
    void stopWhileTheFilmstripIsWrittenIsLost() {
        for (int i = 0; i < 4; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 32, 32, solid(red));
        NotificationLog posted;
        OnLogLine stop(
            QStringLiteral("saving moving to "), [] { ExportStop::instance().request(); }, true);
        QCOMPARE(runExport(m_output), ExportOutcome::finished);
        QCOMPARE(posted.progress().back(), FrameProgress(4, 4));
        QVERIFY(!ExportStop::instance().isRequested());
        QCOMPARE(int(decodeMovie(posted.movieUrl()->toLocalFile()).frames.size()), 4);
    }

    // Exports are not serialised; into the same folder they even share the
    // canvas file, and each still finishes with a whole movie.
    void exportsRunSideBySide() {
        for (int i = 0; i < 6; ++i)
            addShot(QStringLiteral("%1.jpg").arg(i), 48, 32, solid(i % 2 ? red : green));
        const QString otherFolder = m_temporary->filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(otherFolder));
        NotificationLog posted;
        std::vector<std::optional<ExportOutcome>> outcomes(3);
        const QString folders[] = {m_output, m_output, otherFolder};
        for (int i = 0; i < 3; ++i) {
            exportTimelapse(*m_store, QDateTime(exportDay, QTime(12, 0)),
                            QUrl::fromLocalFile(folders[i]),
                            [&outcomes, i](ExportOutcome o) { outcomes[std::size_t(i)] = o; });
        }
        QVERIFY(QTest::qWaitFor([&] { return outcomes[0] && outcomes[1] && outcomes[2]; },
                                exportTimeoutMs));
        int urls = 0;
        for (const Posted &p : posted.posted()) {
            if (const auto *url = std::any_cast<QUrl>(&p.object)) {
                ++urls;
                const DecodedMovie movie = decodeMovie(url->toLocalFile());
                QCOMPARE(int(movie.frames.size()), 6);
                QVERIFY(near(movie.frames[5].at(24, 16), red));
            }
        }
        QCOMPARE(urls, 3);
        for (const auto &o : outcomes)
            QCOMPARE(*o, ExportOutcome::finished);
        QVERIFY(unfinishedFiles(m_output).isEmpty());
    }

    // The working folder is opened for the screenshots and closed again
    // however the export ends.
    void closesTheWorkingFolderWhenTheExportEnds_data() {
        QTest::addColumn<bool>("withScreenshots");
        QTest::addColumn<ExportOutcome>("expected");
        QTest::newRow("finished") << true << ExportOutcome::finished;
        QTest::newRow("failed without screenshots") << false << ExportOutcome::failed;
    }
    void closesTheWorkingFolderWhenTheExportEnds() {
        QFETCH(bool, withScreenshots);
        QFETCH(ExportOutcome, expected);
        const QUrl working = QUrl::fromLocalFile(m_temporary->path());
        auto bookmark = Bookmark::create(working);
        QVERIFY(std::holds_alternative<QByteArray>(bookmark));
        Preferences::standard().setValue(prefkeys::workingDirectoryBookmark,
                                         std::get<QByteArray>(bookmark));
        if (withScreenshots)
            addShot(QStringLiteral("a.jpg"), 32, 16, solid(red));
        const int openBefore = FolderAccess::openCount(working);
        QCOMPARE(runExport(m_output), expected);
        QTRY_COMPARE_WITH_TIMEOUT(FolderAccess::openCount(working), openBefore, 5000);
    }

private:
    ExportOutcome runExport(const QString &folder) {
        std::optional<ExportOutcome> outcome;
        exportTimelapse(*m_store, QDateTime(exportDay, QTime(12, 0)), QUrl::fromLocalFile(folder),
                        [&outcome](ExportOutcome o) { outcome = o; });
        if (!QTest::qWaitFor([&] { return outcome.has_value(); }, exportTimeoutMs))
            return ExportOutcome::failed;
        // Whatever else was scheduled with the outcome has been delivered.
        QCoreApplication::processEvents();
        return *outcome;
    }

    QString onlyMovie(const QString &folder) {
        const QStringList found = movies(folder);
        return found.size() == 1 ? QDir(folder).filePath(found.front()) : QString();
    }

    void addSlice(const QUrl &url, std::optional<qint64> seconds = std::nullopt) {
        const qint64 at =
            seconds ? *seconds
                    : QDateTime(exportDay, QTime(9, 0)).toSecsSinceEpoch() + 3 * m_nextSecond++;
        (void)m_store->saveScreenshot(url, MediaTime{at, 1}, std::nullopt);
    }
    QUrl shotFile(const QString &name, int width, int height, const Painter &paint,
                  int subsampling = TJSAMP_420, int quality = 90) {
        const QString path = m_temporary->filePath(name);
        writeJpeg(path, width, height, paint, subsampling, quality);
        return QUrl::fromLocalFile(path);
    }
    void addShot(const QString &name, int width, int height, const Painter &paint,
                 int subsampling = TJSAMP_420, int quality = 90) {
        m_shots.push_back(shotFile(name, width, height, paint, subsampling, quality));
        addSlice(m_shots.back());
    }
    void addFile(const QString &name, const QByteArray &contents) {
        QFile file(m_temporary->filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(contents);
        addSlice(QUrl::fromLocalFile(file.fileName()));
    }

    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_temporary;
    std::unique_ptr<PersistenceController> m_store;
    std::vector<QUrl> m_shots;
    QString m_output;
    int m_nextSecond = 0;
};

QTEST_GUILESS_MAIN(ExportTimelapseTest)
#include "tst_exporttimelapse.moc"
