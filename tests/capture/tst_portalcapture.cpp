// The portal backend against real PipeWire and WirePlumber daemons and the
// ScreenCast stand-in, in the private session of with-pipewire-session.sh.
#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"
#include "LogRecorder.h"
#include "portal/TestPicture.h"

#include "capture/FrameDigest.h"
#include "capture/Surface.h"
#include "capture/portal/PipeWireFormat.h"
#include "capture/portal/PipeWireStream.h"
#include "capture/portal/PortalCaptureSource.h"
#include "capture/portal/ScreenCastPortal.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/stat.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The stand-in portal as a child process; what it did, line by line.
class StandIn {
public:
    ~StandIn() { stop(); }

    bool start(const QStringList &arguments) {
        m_process.setProgram(QStringLiteral(KESTROVA_STANDIN));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return waitFor(QStringLiteral("ready"));
    }
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QStringList lines() {
        if (m_process.state() != QProcess::NotRunning)
            m_lines.append(QString::fromUtf8(m_process.readAllStandardOutput()));
        return m_lines.join(QString()).split(u'\n', Qt::SkipEmptyParts);
    }
    int count(const QString &prefix) {
        int found = 0;
        for (const QString &line : lines())
            found += line.startsWith(prefix) ? 1 : 0;
        return found;
    }
    // The rest of the last line that starts with `prefix `.
    QString last(const QString &prefix) {
        QString value;
        for (const QString &line : lines())
            if (line.startsWith(prefix + u' '))
                value = line.mid(prefix.size() + 1);
        return value;
    }
    bool waitFor(const QString &prefix, int count = 1, int timeoutMs = 15000) {
        return QTest::qWaitFor([&] { return this->count(prefix) >= count; }, timeoutMs);
    }
    void closeSessions() { ::kill(pid_t(m_process.processId()), SIGUSR1); }
    // Changes the shared screens as the user would ("draw 2", "corrupt",
    // "pointer", "resize WxH"); true once the stand-in has sent it.
    bool tell(const QString &command) {
        const QString done = QStringLiteral("sent ") + command;
        const int before = int(lines().count(done));
        const int refusedBefore = count(QStringLiteral("no-buffer"));
        m_process.write((command + u'\n').toUtf8());
        return QTest::qWaitFor([&] { return int(lines().count(done)) > before; }, 15000) &&
               count(QStringLiteral("no-buffer")) == refusedBefore;
    }

private:
    QProcess m_process;
    QStringList m_lines;
};

// Peak signal-to-noise ratio of a decoded capture against the published
// picture seen through `crop`, in dB.
double psnr(const DecodedImage &image, const QRect &crop, int frame = 0) {
    double squared = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgb got = image.pixel(x, y);
            const PictureRgb want = testPictureAt(x + crop.x(), y + crop.y(), frame);
            squared += std::pow(got.red - want.red, 2) + std::pow(got.green - want.green, 2) +
                       std::pow(got.blue - want.blue, 2);
        }
    }
    const double mean = squared / (3.0 * image.width * image.height);
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

constexpr double matchingPsnr = 30;

// Which of the stand-in's moving pictures (0 to 3) a BGRx frame shows to the
// last bit, or -1 when it shows none of them.
int publishedPictureShown(const Frame &frame) {
    for (int picture = 0; picture < 4; ++picture) {
        bool same = true;
        for (int y = 0; y < frame.height && same; ++y) {
            const uchar *row = frame.pixels + std::size_t(y) * frame.strideBytes;
            for (int x = 0; x < frame.width && same; ++x) {
                const PictureRgb want = testPictureAt(x, y, picture);
                same = row[x * 4] == want.blue && row[x * 4 + 1] == want.green &&
                       row[x * 4 + 2] == want.red;
            }
        }
        if (same)
            return picture;
    }
    return -1;
}

// A capture source that counts how often the screen is read.
struct CountingSource final : CaptureSource {
    std::shared_ptr<CaptureSource> inner;
    int images = 0;
    explicit CountingSource(std::shared_ptr<CaptureSource> source)
        : inner(std::move(source)) {}
    std::variant<std::vector<Display>, DisplayListError> activeDisplays() override {
        return inner->activeDisplays();
    }
    std::optional<Frame> image(const Display &display) override {
        ++images;
        return inner->image(display);
    }
    bool unchangedSince(const Display &display, std::uint64_t serial) override {
        return inner->unchangedSince(display, serial);
    }
};

qint64 inode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_ino) : -1;
}

} // namespace

class TestPortalCapture : public CaptureWorkspace {
    Q_OBJECT
private:
    std::shared_ptr<PortalCaptureSource> m_source;
    std::unique_ptr<StandIn> m_standIn;

    std::unique_ptr<Surface> makeSurface() {
        SurfaceDependencies dependencies;
        dependencies.captureSource = m_source;
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        return std::make_unique<Surface>(dependencies);
    }
    qint64 slices() { return m_store->countSlices(std::nullopt); }
    QStringList files() { return entries(m_folder + QStringLiteral("/Kestrova")); }
    QString storedToken() {
        return m_preferences->storedValue(ScreenCastPortal::restoreTokenKey).toString();
    }
    // Turns recording on and waits for its first capture.
    bool recordOnce(Surface &surface) {
        const qint64 before = slices();
        surface.start(1);
        return QTest::qWaitFor([&] { return slices() > before; }, 15000);
    }
    static bool drained(Surface &surface) {
        return QTest::qWaitFor([&] { return surface.ticksInFlight() == 0; }, 10000);
    }
    // Waits for the first picture of a still screen's new stream. The
    // stand-in sends its one picture as soon as it streams, which may be
    // before our end of the link reads: the same picture is sent again
    // until it arrives.
    bool stillPictureArrived() {
        const std::shared_ptr<PipeWireStream> stream = m_source->stream();
        return stream && QTest::qWaitFor(
                             [&] {
                                 if (stream->waitForFrame(1000))
                                     return true;
                                 m_standIn->tell(QStringLiteral("draw 0"));
                                 return false;
                             },
                             15000);
    }
    // The capture of a session opened here, through the grabber.
    std::optional<DecodedImage> grabOne() {
        m_source->openSession([](const Failure &reason) {
            QFAIL(qPrintable(QStringLiteral("session ended: ") + reason.describe()));
        });
        if (!QTest::qWaitFor([&] { return m_source->stream() != nullptr; }, 15000))
            return std::nullopt;
        ScreenshotGrabber grabber(m_source, *m_preferences);
        const GrabResult result = grabber.takeScreenshot();
        const auto *captured = std::get_if<CapturedScreenshot>(&result);
        if (!captured)
            return std::nullopt;
        return decodeJpeg(captured->url.toLocalFile());
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("KESTROVA_PIPEWIRE_PID"),
                 "run through scripts/with-pipewire-session.sh");
    }
    void init() {
        QVERIFY(prepareWorkspace({.store = true, .chosen = true}));
        PortalCaptureSource::Options options;
        options.preferences = m_preferences.get();
        options.firstFrameTimeoutMs = 5000;
        m_source = std::make_shared<PortalCaptureSource>(options);
        m_standIn = std::make_unique<StandIn>();
    }
    void cleanup() {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "stand-in said:"
                                 << m_standIn->lines().join(QStringLiteral(" | "));
        m_source.reset();
        m_standIn.reset();
        m_store.reset();
    }

    // Every format compositors send, tight and padded rows, a crop, and both
    // kinds of shared memory: the JPEG shows exactly the published picture.
    void capturesThePublishedPicture_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("padding");
        QTest::addColumn<QRect>("crop");
        QTest::addColumn<QString>("memory");
        for (const char *format : {"BGRx", "BGRA", "RGBx", "RGBA", "xRGB", "xBGR"})
            QTest::newRow(format) << QString::fromLatin1(format) << 0 << QRect() << "memfd";
        QTest::newRow("BGRx padded rows, cropped")
            << "BGRx" << 64 << QRect(16, 8, 200, 120) << "memfd";
        QTest::newRow("xBGR padded rows, cropped")
            << "xBGR" << 20 << QRect(40, 48, 240, 160) << "memfd";
        QTest::newRow("RGBA in plain memory, padded, cropped")
            << "RGBA" << 36 << QRect(40, 40, 240, 160) << "memptr";
    }
    void capturesThePublishedPicture() {
        QFETCH(QString, format);
        QFETCH(int, padding);
        QFETCH(QRect, crop);
        QFETCH(QString, memory);
        QStringList arguments{"--format", format,      "--size",
                              "320x240",  "--padding", QString::number(padding),
                              "--memory", memory};
        if (!crop.isEmpty())
            arguments << "--crop"
                      << QStringLiteral("%1,%2,%3,%4")
                             .arg(crop.x())
                             .arg(crop.y())
                             .arg(crop.width())
                             .arg(crop.height());
        QVERIFY(m_standIn->start(arguments));

        const std::optional<DecodedImage> image = grabOne();
        QVERIFY(image);
        const QRect expected = crop.isEmpty() ? QRect(0, 0, 320, 240) : crop;
        QCOMPARE(QSize(image->width, image->height), expected.size());
        const double measured = psnr(*image, expected);
        QVERIFY2(measured >= matchingPsnr, qPrintable(QString::number(measured)));

        const PipeWireStream::Statistics statistics = m_source->stream()->statistics();
        QCOMPARE(videoFormatName(statistics.videoFormat), format);
        QCOMPARE(statistics.bufferType, memory == QLatin1String("memptr")
                                            ? QStringLiteral("MemPtr")
                                            : QStringLiteral("MemFd"));
        QVERIFY(!statistics.dmaBuf);
        // One monitor, no pointer, kept until revoked.
        QCOMPARE(m_standIn->last(QStringLiteral("select-sources")),
                 QStringLiteral("types=1 multiple=0 cursor=1 persist=2"));
        m_source->closeSession();
        QVERIFY(m_standIn->waitFor(QStringLiteral("session-closed-by-client")));
    }

    // All displays: the portal is asked for several monitors, each arrives
    // as a stream of its own and is put at the position the portal gave, so
    // the capture is the one wide picture the monitors show together. The
    // first display alone asks for one, whatever the desktop has.
    void severalMonitorsAreComposedByPosition_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("monitors");
        QTest::addColumn<QString>("selected");
        QTest::newRow("all displays, two monitors") << "all" << 2 << "multiple=1";
        QTest::newRow("all displays, three monitors, padded rows") << "all" << 3 << "multiple=1";
        QTest::newRow("first display of two") << "first" << 1 << "multiple=0";
    }
    void severalMonitorsAreComposedByPosition() {
        QFETCH(QString, choice);
        QFETCH(int, monitors);
        QFETCH(QString, selected);
        QStringList arguments{"--size", "320x240", "--monitors", "3"};
        if (monitors == 3)
            arguments << "--padding"
                      << "24";
        else
            arguments[3] = QString::number(std::max(monitors, 2));
        QVERIFY(m_standIn->start(arguments));
        m_preferences->setValue(prefkeys::recordDisplays, choice);
        auto surface = makeSurface();
        QVERIFY(recordOnce(*surface));
        surface->stop();
        QVERIFY(drained(*surface));
        QVERIFY(m_standIn->last(QStringLiteral("select-sources")).contains(selected));

        const QStringList captured = files();
        QVERIFY(!captured.isEmpty());
        const auto image = decodeJpeg(m_folder + QStringLiteral("/Kestrova/") + captured.last());
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), QSize(320 * monitors, 240));
        const double measured = psnr(*image, QRect(0, 0, 320 * monitors, 240));
        QVERIFY2(measured >= matchingPsnr, qPrintable(QString::number(measured)));
    }

    // Buffers marked corrupted and empty ones (only the pointer moved) are
    // never captured: the last complete picture is.
    void skipsCorruptedAndEmptyBuffers() {
        QVERIFY(m_standIn->start({"--corrupt", "--fps", "30"}));
        m_source->openSession([](const Failure &) {});
        QTRY_VERIFY_WITH_TIMEOUT(m_source->stream() != nullptr, 15000);
        auto statistics = [&] {
            return m_source->stream()->statistics();
        };
        QTRY_VERIFY_WITH_TIMEOUT(statistics().framesSkipped >= 2, 15000);
        const int received = statistics().framesReceived;
        QVERIFY(received >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(statistics().framesSkipped >= 8, 15000);
        const std::optional<DecodedImage> image = [&]() -> std::optional<DecodedImage> {
            ScreenshotGrabber grabber(m_source, *m_preferences);
            const GrabResult result = grabber.takeScreenshot();
            const auto *captured = std::get_if<CapturedScreenshot>(&result);
            return captured ? decodeJpeg(captured->url.toLocalFile()) : std::nullopt;
        }();
        QVERIFY(image);
        const double measured = psnr(*image, QRect(0, 0, 320, 240));
        QVERIFY2(measured >= matchingPsnr, qPrintable(QString::number(measured)));
        QCOMPARE(statistics().framesReceived, received);
    }

    // A capture reads the compositor's buffer where it lies: the compositor
    // draws into its other buffers meanwhile and never into the one being
    // read, and every buffer goes back once its readers are done, so the
    // stream keeps flowing with the few buffers it has.
    void readsTheNewestBufferInPlace() {
        QVERIFY(m_standIn->start({"--animate", "--fps", "30"}));
        m_source->openSession([](const Failure &) {});
        QTRY_VERIFY_WITH_TIMEOUT(m_source->stream() != nullptr, 15000);
        const std::shared_ptr<PipeWireStream> stream = m_source->stream();
        QVERIFY(stream->waitForFrame(5000));
        auto received = [&] {
            return stream->statistics().framesReceived;
        };

        std::optional<Frame> read = stream->newestFrame();
        QVERIFY(read);
        const int shown = publishedPictureShown(*read);
        QVERIFY(shown >= 0);
        const FrameDigest digest = FrameDigest::of(*read);
        // A second capture at once, as overlapping ticks do, on a newer frame.
        const int first = received();
        QTRY_VERIFY_WITH_TIMEOUT(received() > first, 5000);
        std::optional<Frame> alongside = stream->newestFrame();
        QVERIFY(alongside);
        const int before = received();
        QTRY_VERIFY_WITH_TIMEOUT(received() >= before + 12, 15000);
        QCOMPARE(FrameDigest::of(*read), digest);
        QCOMPARE(publishedPictureShown(*read), shown);
        QVERIFY(publishedPictureShown(*alongside) >= 0);

        read.reset();
        alongside.reset();
        const int released = received();
        QTRY_VERIFY_WITH_TIMEOUT(received() >= released + 12, 15000);
        QCOMPARE(stream->statistics().framesCopied, 0);
        m_source->closeSession();
    }

    // A screen that did not change since the last capture is not encoded
    // again: its capture is another name for the previous file.
    void unchangedScreenReusesThePreviousCapture() {
        QVERIFY(m_standIn->start({"--still"}));
        m_source->openSession([](const Failure &) {});
        QTRY_VERIFY_WITH_TIMEOUT(m_source->stream() != nullptr, 15000);
        QVERIFY(stillPictureArrived());
        const int picturesBefore = m_source->stream()->statistics().framesReceived;
        qint64 second = 1'800'000'000;
        ScreenshotGrabber grabber(m_source, *m_preferences, [&] { return second; });
        QStringList paths;
        for (int tick = 0; tick < 2; ++tick, second += 3) {
            const GrabResult result = grabber.takeScreenshot();
            const auto *captured = std::get_if<CapturedScreenshot>(&result);
            QVERIFY(captured);
            paths << captured->url.toLocalFile();
        }
        QCOMPARE(QFileInfo(paths[1]).fileName(), ScreenshotGrabber::fileName(1'800'000'003));
        QVERIFY(inode(paths[0]) > 0);
        QCOMPARE(inode(paths[1]), inode(paths[0]));
        QCOMPARE(m_source->stream()->statistics().framesReceived, picturesBefore);
    }

    // Through the whole capture: while the compositor sends nothing, the
    // screen is not read again and each capture shares the first one's file;
    // a buffer with only the pointer in it changes nothing; a new picture is
    // read, encoded and then shared in turn.
    void stillScreenIsNotReadAgain() {
        QVERIFY(m_standIn->start({"--still"}));
        m_source->openSession([](const Failure &) {});
        QTRY_VERIFY_WITH_TIMEOUT(m_source->stream() != nullptr, 15000);
        QVERIFY(stillPictureArrived());
        const std::shared_ptr<PipeWireStream> stream = m_source->stream();
        auto source = std::make_shared<CountingSource>(m_source);
        qint64 second = 1'800'000'000;
        ScreenshotGrabber grabber(source, *m_preferences, [&] { return second; });
        const auto capture = [&]() -> QString {
            second += 3;
            const GrabResult result = grabber.takeScreenshot();
            const auto *captured = std::get_if<CapturedScreenshot>(&result);
            return captured ? captured->url.toLocalFile() : QString();
        };

        const QString first = capture();
        QVERIFY(!first.isEmpty());
        const QString still = capture();
        QVERIFY(!still.isEmpty() && still != first);
        QCOMPARE(source->images, 1);
        QCOMPARE(inode(still), inode(first));

        const int skipped = stream->statistics().framesSkipped;
        QVERIFY(m_standIn->tell(QStringLiteral("pointer")));
        QTRY_COMPARE_WITH_TIMEOUT(stream->statistics().framesSkipped, skipped + 1, 15000);
        QCOMPARE(inode(capture()), inode(first));
        QCOMPARE(source->images, 1);

        const int received = stream->statistics().framesReceived;
        QVERIFY(m_standIn->tell(QStringLiteral("draw 2")));
        QTRY_COMPARE_WITH_TIMEOUT(stream->statistics().framesReceived, received + 1, 15000);
        const QString drawn = capture();
        QCOMPARE(source->images, 2);
        QVERIFY(inode(drawn) > 0 && inode(drawn) != inode(first));
        const std::optional<DecodedImage> image = decodeJpeg(drawn);
        QVERIFY(image);
        QVERIFY2(psnr(*image, QRect(0, 0, 320, 240), 2) >= matchingPsnr,
                 qPrintable(QString::number(psnr(*image, QRect(0, 0, 320, 240), 2))));
        QVERIFY(psnr(*image, QRect(0, 0, 320, 240), 0) < matchingPsnr);
        QCOMPARE(inode(capture()), inode(drawn));
        QCOMPARE(source->images, 2);
        // The first file is still whole.
        const std::optional<DecodedImage> firstImage = decodeJpeg(first);
        QVERIFY(firstImage && psnr(*firstImage, QRect(0, 0, 320, 240), 0) >= matchingPsnr);
    }

    // Whether the source vouches that the screen still shows the picture it
    // handed out, for what may happen in between; and what it says of the
    // picture it hands out next: the same one ("same"), a picture it
    // vouches for under a new serial ("new"), or one it cannot vouch for
    // ("doubtful", "none" when there is no picture at all).
    void unchangedWhileNoNewPictureArrives_data() {
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("unchanged");
        QTest::addColumn<QString>("next");
        QTest::newRow("nothing sent") << "nothing" << true << "same";
        QTest::newRow("only the pointer moved") << "pointer" << true << "same";
        QTest::newRow("a new picture") << "draw 1" << false << "new";
        QTest::newRow("the same picture sent again") << "draw 0" << false << "new";
        QTest::newRow("a buffer marked corrupted") << "corrupt" << false << "doubtful";
        QTest::newRow("a new picture after a corrupted one") << "corrupt+draw 1" << false << "new";
        QTest::newRow("the size renegotiated") << "resize 200x120" << false << "new";
        QTest::newRow("asked with another display size") << "otherDisplay" << false << "same";
        QTest::newRow("a new session on the same picture") << "reopen" << false << "new";
        QTest::newRow("sharing stopped by the desktop") << "stopped" << false << "none";
    }
    void unchangedWhileNoNewPictureArrives() {
        QFETCH(QString, between);
        QFETCH(bool, unchanged);
        QFETCH(QString, next);
        QVERIFY(m_standIn->start({"--still"}));
        bool ended = false;
        const auto open = [&] {
            m_source->openSession([&](const Failure &) { ended = true; });
            return QTest::qWaitFor([&] { return m_source->stream() != nullptr; }, 15000) &&
                   stillPictureArrived();
        };
        QVERIFY(open());
        const auto display = [&]() -> std::optional<Display> {
            auto listed = m_source->activeDisplays();
            const auto *displays = std::get_if<std::vector<Display>>(&listed);
            if (!displays || displays->size() != 1)
                return std::nullopt;
            return displays->front();
        };
        std::optional<Display> shown = display();
        QVERIFY(shown);
        const std::uint64_t serial = m_source->image(*shown).value_or(Frame{}).serial;
        QVERIFY(serial != 0);
        // Asking does not use the answer up.
        QVERIFY(m_source->unchangedSince(*shown, serial));

        const std::shared_ptr<PipeWireStream> stream = m_source->stream();
        const auto received = [&] {
            return stream->statistics().framesReceived;
        };
        const auto skipped = [&] {
            return stream->statistics().framesSkipped;
        };
        for (const QString &step : between.split(u'+')) {
            const int receivedBefore = received(), skippedBefore = skipped();
            if (step.startsWith(QLatin1String("draw"))) {
                QVERIFY(m_standIn->tell(step));
                QTRY_VERIFY_WITH_TIMEOUT(received() > receivedBefore, 15000);
            } else if (step == QLatin1String("pointer") || step == QLatin1String("corrupt")) {
                QVERIFY(m_standIn->tell(step));
                QTRY_VERIFY_WITH_TIMEOUT(skipped() > skippedBefore, 15000);
                QCOMPARE(received(), receivedBefore);
            } else if (step.startsWith(QLatin1String("resize"))) {
                QVERIFY(m_standIn->tell(step));
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        if (stream->waitForFrame(500) == QSize(200, 120))
                            return true;
                        m_standIn->tell(QStringLiteral("draw 0"));
                        return false;
                    },
                    15000));
            } else if (step == QLatin1String("otherDisplay")) {
                shown->geometry.setWidth(shown->geometry.width() - 1);
            } else if (step == QLatin1String("reopen")) {
                m_source->closeSession();
                QVERIFY(open());
                QVERIFY(m_source->stream() != stream);
            } else if (step == QLatin1String("stopped")) {
                m_standIn->closeSessions();
                QTRY_VERIFY_WITH_TIMEOUT(ended, 15000);
            }
        }
        QCOMPARE(m_source->unchangedSince(*shown, serial), unchanged);

        // The picture handed out now, on whatever display is listed now.
        const std::optional<Display> now = display();
        const std::optional<Frame> picture = now ? m_source->image(*now) : std::nullopt;
        QString got = QStringLiteral("none");
        if (picture && !m_source->unchangedSince(*now, picture->serial))
            got = QStringLiteral("doubtful");
        else if (picture)
            got = picture->serial == serial ? QStringLiteral("same") : QStringLiteral("new");
        QCOMPARE(got, next);
    }

    // The dialog shows once; the next start restores the session with the
    // saved token, and every Start's new token replaces the old one.
    void asksOnceThenRestoresWithTheSavedToken() {
        QVERIFY(m_standIn->start({}));
        auto surface = makeSurface();
        QVERIFY(recordOnce(*surface));
        QCOMPARE(m_standIn->count(QStringLiteral("dialog")), 1);
        const QString first = m_standIn->last(QStringLiteral("token-issued"));
        QVERIFY(!first.isEmpty());
        QCOMPARE(storedToken(), first);

        surface->stop();
        QVERIFY(m_standIn->waitFor(QStringLiteral("session-closed-by-client")));
        QVERIFY(drained(*surface));

        QVERIFY(recordOnce(*surface));
        QCOMPARE(m_standIn->last(QStringLiteral("restore-token-received")), first);
        QCOMPARE(m_standIn->count(QStringLiteral("dialog")), 1);
        const QString second = m_standIn->last(QStringLiteral("token-issued"));
        QVERIFY(!second.isEmpty() && second != first);
        QCOMPARE(storedToken(), second);
        surface->stop();
        QVERIFY(drained(*surface));
    }

    // A token the portal no longer accepts only brings the dialog back.
    void rejectedTokenShowsTheDialogAgain() {
        m_preferences->setValue(ScreenCastPortal::restoreTokenKey, QStringLiteral("revoked-1"));
        QVERIFY(m_standIn->start({"--tokens", "reject"}));
        auto surface = makeSurface();
        QVERIFY(recordOnce(*surface));
        QCOMPARE(m_standIn->last(QStringLiteral("restore-token-received")),
                 QStringLiteral("revoked-1"));
        QCOMPARE(m_standIn->count(QStringLiteral("dialog")), 1);
        QCOMPARE(storedToken(), m_standIn->last(QStringLiteral("token-issued")));
        surface->stop();
        QVERIFY(drained(*surface));
    }

    // A Start that gives no token leaves none stored: the old one, good for
    // one session only, would be refused next time and the dialog with it.
    void startWithoutATokenForgetsTheOldOne() {
        m_preferences->setValue(ScreenCastPortal::restoreTokenKey, QStringLiteral("used-1"));
        QVERIFY(m_standIn->start({"--tokens", "none"}));
        auto surface = makeSurface();
        QVERIFY(recordOnce(*surface));
        QCOMPARE(m_standIn->last(QStringLiteral("restore-token-received")),
                 QStringLiteral("used-1"));
        QCOMPARE(m_standIn->count(QStringLiteral("token-issued")), 0);
        QCOMPARE(storedToken(), QString());
        surface->stop();
        QVERIFY(drained(*surface));
    }

    // Every way the screen is lost ends the same: recording off, one
    // message saying what to do, and no new attempt until the user asks.
    // While the dialog is open nothing is wrong yet: ticks are skipped with
    // a reason, never reported as failed captures, and the first tick after
    // the answer saves.
    void ticksWaitQuietlyForTheDialog() {
        QVERIFY(m_standIn->start({QStringLiteral("--answer-after"), QStringLiteral("2000")}));
        auto surface = makeSurface();
        QList<TickOutcome> outcomes;
        connect(surface.get(), &Surface::tickOutcome,
                [&](const TickOutcome &outcome) { outcomes.append(outcome); });
        surface->start(0.2);
        QVERIFY(QTest::qWaitFor(
            [&] { return !outcomes.isEmpty() && outcomes.last().kind == TickOutcome::Kind::saved; },
            20000));
        surface->stop();
        QVERIFY(drained(*surface));
        // A tick's outcome reaches this thread just after the tick stops
        // counting as in flight; every saved picture is told as saved.
        const auto saved = [&] {
            return std::count_if(outcomes.begin(), outcomes.end(), [](const TickOutcome &outcome) {
                return outcome.kind == TickOutcome::Kind::saved;
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(qint64(saved()), slices(), 10000);
        QCOMPARE(m_standIn->count(QStringLiteral("dialog")), 1);
        int waited = 0;
        for (const TickOutcome &outcome : outcomes) {
            QVERIFY2(outcome.kind != TickOutcome::Kind::failed,
                     qPrintable(outcome.failure.describe()));
            if (outcome.kind == TickOutcome::Kind::skipped) {
                QCOMPARE(outcome.failure.message,
                         QStringLiteral("Waiting for permission to share the screen."));
                ++waited;
            }
        }
        QVERIFY(waited >= 2);
    }

    void refusalEndsRecordingWithItsMessage_data() {
        QTest::addColumn<QStringList>("standIn"); // empty: no portal on the bus at all
        QTest::addColumn<QString>("message");
        QTest::newRow("user refuses the dialog")
            << QStringList{"--answer", "refuse"} << ScreenCastPortal::refusedFailure().message;
        QTest::newRow("dialog dismissed at Start")
            << QStringList{"--answer", "dismiss"} << ScreenCastPortal::dismissedFailure().message;
        QTest::newRow("dialog dismissed at SelectSources")
            << QStringList{"--answer", "dismiss", "--answer-at", "select"}
            << ScreenCastPortal::dismissedFailure().message;
        QTest::newRow("user refuses the dialog at SelectSources")
            << QStringList{"--answer", "refuse", "--answer-at", "select"}
            << ScreenCastPortal::refusedFailure().message;
        // No dialog was shown: a 2 from CreateSession is the portal failing,
        // not the user dismissing anything.
        QTest::newRow("CreateSession ends otherwise")
            << QStringList{"--answer", "dismiss", "--answer-at", "create"}
            << QStringLiteral("The screen-sharing portal could not set up screen sharing, so "
                              "recording is off. Turn recording on to try again.");
        QTest::newRow("no portal")
            << QStringList{} << ScreenCastPortal::noPortalFailure({}).message;
        QTest::newRow("portal without ScreenCast")
            << QStringList{"--no-screencast"} << ScreenCastPortal::noScreenCastFailure({}).message;
    }
    void refusalEndsRecordingWithItsMessage() {
        QFETCH(QStringList, standIn);
        QFETCH(QString, message);
        if (!standIn.isEmpty())
            QVERIFY(m_standIn->start(standIn));
        auto surface = makeSurface();
        QSignalSpy offs(surface.get(), &Surface::isOnChanged);
        QSignalSpy stopped(surface.get(), &Surface::stoppedByFailure);
        surface->start(1);
        QVERIFY(stopped.wait(15000));
        QCOMPARE(stopped.size(), 1);
        QCOMPARE(stopped.at(0).at(0).value<Failure>().message, message);
        QVERIFY(!surface->isOn());
        QCOMPARE(offs.last().at(0).toBool(), false);
        if (message.contains(QLatin1String("install"), Qt::CaseInsensitive))
            QVERIFY(message.contains(QLatin1String("xdg-desktop-portal")));
        QVERIFY(drained(*surface));
        QCOMPARE(slices(), 0);
        if (!standIn.isEmpty())
            QVERIFY(m_standIn->count(QStringLiteral("dialog")) <= 1);
        QCOMPARE(m_standIn->count(QStringLiteral("create-session")), standIn.size() >= 2 ? 1 : 0);
        // Asked once: no retry reopens the dialog, and no session is left open.
        if (standIn.size() >= 2 && !standIn.contains(QStringLiteral("create"))) {
            QVERIFY(m_standIn->waitFor(QStringLiteral("session-closed-by-client")));
            QCOMPARE(m_standIn->count(QStringLiteral("select-sources")), 1);
        }
    }

    // The desktop's "stop sharing": recording turns off with the message,
    // every capture written stays indexed, and the next start asks again.
    void sessionClosedByTheDesktop() {
        QVERIFY(m_standIn->start({}));
        auto surface = makeSurface();
        QSignalSpy stopped(surface.get(), &Surface::stoppedByFailure);
        QVERIFY(recordOnce(*surface));
        m_standIn->closeSessions();
        QVERIFY(stopped.wait(15000));
        QCOMPARE(stopped.at(0).at(0).value<Failure>(), ScreenCastPortal::sessionClosedFailure());
        QVERIFY(!surface->isOn());
        QVERIFY(drained(*surface));
        QCOMPARE(slices(), qint64(files().size()));

        QVERIFY(recordOnce(*surface));
        QCOMPARE(m_standIn->count(QStringLiteral("create-session")), 2);
        surface->stop();
        QVERIFY(drained(*surface));
        QCOMPARE(slices(), qint64(files().size()));
    }

    // `kestrova record` on the portal: the same endings end the command at
    // once with the message and a failure status.
    void recordCommandEndsWithTheMessage_data() {
        QTest::addColumn<QStringList>("standIn");
        QTest::addColumn<bool>("closeAfterFirstCapture");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << QStringList{"--answer", "refuse"} << false
                                 << ScreenCastPortal::refusedFailure().message;
        QTest::newRow("sharing stopped")
            << QStringList{} << true << ScreenCastPortal::sessionClosedFailure().message;
    }
    void recordCommandEndsWithTheMessage() {
        QFETCH(QStringList, standIn);
        QFETCH(bool, closeAfterFirstCapture);
        QFETCH(QString, message);
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QVERIFY(prepareCommandHome(home, environment, QStringLiteral(KESTROVA_COMMAND_DRIVER)));

        QVERIFY(m_standIn->start(standIn));
        QProcess record;
        record.setProcessEnvironment(environment);
        record.start(QStringLiteral(KESTROVA_COMMAND_DRIVER),
                     {"record", "--interval", "1", "--backend", "portal", "--verbose"});
        QVERIFY(record.waitForStarted());
        if (closeAfterFirstCapture) {
            const QString captures = home.filePath(QStringLiteral("work/Kestrova"));
            QTRY_VERIFY_WITH_TIMEOUT(!entries(captures).isEmpty(), 15000);
            m_standIn->closeSessions();
        }
        QVERIFY(record.waitForFinished(15000));
        const QString output = QString::fromLocal8Bit(record.readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(record.readAllStandardError());
        QCOMPARE(record.exitStatus(), QProcess::NormalExit);
        QCOMPARE(record.exitCode(), 1);
        QVERIFY2(output.contains(QStringLiteral("Capture backend: portal (--backend portal)")),
                 qPrintable(output));
        QVERIFY2(errors.contains(message), qPrintable(errors));
    }

    // PipeWire itself goes away mid-recording. Run alone (it ends this
    // session's PipeWire): KESTROVA_TEST_KILL_PIPEWIRE=1.
    void pipeWireGoesAway() {
        if (!qEnvironmentVariableIsSet("KESTROVA_TEST_KILL_PIPEWIRE"))
            QSKIP("ends PipeWire; runs as its own test");
        QVERIFY(m_standIn->start({}));
        auto surface = makeSurface();
        QSignalSpy stopped(surface.get(), &Surface::stoppedByFailure);
        QVERIFY(recordOnce(*surface));
        QVERIFY(::kill(pid_t(qEnvironmentVariableIntValue("KESTROVA_PIPEWIRE_PID")), SIGKILL) == 0);
        QVERIFY(stopped.wait(15000));
        const Failure reason = stopped.at(0).at(0).value<Failure>();
        QVERIFY2(reason.message.startsWith(QLatin1String("The screen stream from PipeWire ended")),
                 qPrintable(reason.describe()));
        QVERIFY(!surface->isOn());
        QVERIFY(drained(*surface));
        QCOMPARE(slices(), qint64(files().size()));
    }
};

QTEST_GUILESS_MAIN(TestPortalCapture)
#include "tst_portalcapture.moc"
