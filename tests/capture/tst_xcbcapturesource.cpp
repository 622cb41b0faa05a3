#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"
#include "DesktopSession.h"
#include "LogRecorder.h"
#include "XvfbServer.h"

#include "capture/DesktopLayout.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/xcb/EwmhFocusedApplication.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "capture/xcb/XcbConnection.h"
#include "capture/xcb/XcbPixelFormat.h"
#include "capture/xcb/XcbScreenChanges.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/stat.h>

using namespace kestrova;
using namespace kestrova::test;

Q_DECLARE_METATYPE(XcbCaptureSource::SharedMemory)
Q_DECLARE_METATYPE(XcbCaptureSource::Transfer)
Q_DECLARE_METATYPE(kestrova::test::Rgb)

namespace {
// What happens to a listed window between two grabs.
enum class WindowChange { title, legacyTitle, windowClass, pid, minimised, frame, idReused };
} // namespace
Q_DECLARE_METATYPE(WindowChange)

namespace {

const Rgb red{230, 20, 20};
const Rgb green{20, 200, 60};
const Rgb blue{30, 40, 220};
const Rgb yellow{240, 220, 40};

// Draws on the root window of a private server, as any client would.
class Painter {
public:
    explicit Painter(const QString &display)
        : m_connection(XcbConnection::open(display.toLocal8Bit())) {}
    bool isConnected() const { return m_connection != nullptr; }
    xcb_connection_t *get() const { return m_connection->get(); }
    xcb_window_t root() const { return m_connection->root(); }

    // On the root window, or inside `drawable` in its own coordinates.
    void fill(const QRect &area, const Rgb &colour, xcb_drawable_t drawable = XCB_NONE) {
        if (drawable == XCB_NONE)
            drawable = root();
        xcb_connection_t *c = get();
        const xcb_screen_t *screen = m_connection->screen();
        const auto format =
            xcbPixelFormat(xcb_get_setup(c), screen, screen->root_depth, screen->root_visual);
        QVERIFY(format);
        const std::uint32_t pixel = channel(colour.red, format->redMask) |
                                    channel(colour.green, format->greenMask) |
                                    channel(colour.blue, format->blueMask);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, drawable, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rectangle{std::int16_t(area.x()), std::int16_t(area.y()),
                                        std::uint16_t(area.width()), std::uint16_t(area.height())};
        xcb_poly_fill_rectangle(c, drawable, gc, 1, &rectangle);
        xcb_free_gc(c, gc);
        sync();
    }

    xcb_atom_t atom(const char *name) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            get(), xcb_intern_atom(get(), 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    void setProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, int format,
                     const void *data, std::uint32_t length) {
        xcb_change_property(get(), XCB_PROP_MODE_REPLACE, window, name, type, std::uint8_t(format),
                            length, data);
        sync();
    }
    xcb_window_t createWindow() {
        const xcb_window_t window = xcb_generate_id(get());
        xcb_create_window(get(), XCB_COPY_FROM_PARENT, window, root(), 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_connection->screen()->root_visual, 0,
                          nullptr);
        return window;
    }
    // A window shown on screen, as an application's would be.
    xcb_window_t showWindow(const QRect &area) {
        const xcb_window_t window = xcb_generate_id(get());
        const std::uint32_t background = m_connection->screen()->black_pixel;
        xcb_create_window(get(), XCB_COPY_FROM_PARENT, window, root(), std::int16_t(area.x()),
                          std::int16_t(area.y()), std::uint16_t(area.width()),
                          std::uint16_t(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_connection->screen()->root_visual, XCB_CW_BACK_PIXEL, &background);
        xcb_map_window(get(), window);
        sync();
        return window;
    }
    void sync() {
        XcbReply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(get(), xcb_get_input_focus(get()), nullptr));
    }

private:
    static std::uint32_t channel(int value, std::uint32_t mask) {
        const int shift = std::countr_zero(mask);
        const std::uint32_t maximum = mask >> shift;
        return ((std::uint32_t(value) * maximum + 127) / 255) << shift;
    }
    std::shared_ptr<XcbConnection> m_connection;
};

} // namespace

class TestXcbCaptureSource : public CaptureWorkspace {
    Q_OBJECT
private:
    // Grabs through the whole pipeline and decodes the file written.
    std::optional<DecodedImage> grabAndDecode(std::shared_ptr<CaptureSource> source) {
        ScreenshotGrabber grabber(std::move(source), *m_preferences);
        const GrabResult result = grabber.takeScreenshot();
        if (!std::holds_alternative<CapturedScreenshot>(result))
            return std::nullopt;
        const QUrl url = std::get<CapturedScreenshot>(result).url;
        // Two grabs within one second take the next free name (_screen_2 ...).
        static const QRegularExpression captureName(QStringLiteral("^\\d+_screen_\\d+\\.jpg$"));
        if (!captureName.match(url.fileName()).hasMatch())
            return std::nullopt;
        return decodeJpeg(url.toLocalFile());
    }

private slots:
    void init() { QVERIFY(prepareWorkspace({.chosen = true})); }

    // Known content drawn on screen comes back out of the JPEG, for ordinary,
    // deep-colour and 16-bit screens and both ways of reading pixels.
    void grabShowsWhatIsOnScreen_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<XcbCaptureSource::SharedMemory>("sharedMemory");
        QTest::addColumn<XcbCaptureSource::Transfer>("transfer");
        using S = XcbCaptureSource::SharedMemory;
        using T = XcbCaptureSource::Transfer;
        QTest::newRow("24-bit, shared memory") << 24 << S::whenAvailable << T::sharedMemory;
        QTest::newRow("24-bit, GetImage") << 24 << S::never << T::getImage;
        QTest::newRow("30-bit, shared memory") << 30 << S::whenAvailable << T::sharedMemory;
        QTest::newRow("30-bit, GetImage") << 30 << S::never << T::getImage;
        QTest::newRow("16-bit, shared memory") << 16 << S::whenAvailable << T::sharedMemory;
        QTest::newRow("16-bit, GetImage") << 16 << S::never << T::getImage;
    }
    void grabShowsWhatIsOnScreen() {
        QFETCH(int, depth);
        QFETCH(XcbCaptureSource::SharedMemory, sharedMemory);
        QFETCH(XcbCaptureSource::Transfer, transfer);
        XvfbServer server({.width = 641, .height = 401, .depth = depth, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        Painter painter(server.display());
        QVERIFY(painter.isConnected());
        painter.fill(QRect(0, 0, 320, 200), red);
        painter.fill(QRect(320, 0, 321, 200), green);
        painter.fill(QRect(0, 200, 320, 201), blue);
        painter.fill(QRect(320, 200, 321, 201), yellow);

        auto source =
            std::make_shared<XcbCaptureSource>(server.display().toLocal8Bit(), sharedMemory);
        const std::optional<DecodedImage> image = grabAndDecode(source);
        QVERIFY(image);
        QCOMPARE(source->lastTransfer(), transfer);
        QCOMPARE(QSize(image->width, image->height), QSize(641, 401));
        QVERIFY(closeTo(image->pixel(160, 100), red));
        QVERIFY(closeTo(image->pixel(480, 100), green));
        QVERIFY(closeTo(image->pixel(160, 300), blue));
        QVERIFY(closeTo(image->pixel(480, 300), yellow));
        QVERIFY(closeTo(image->pixel(640, 400), yellow));
    }

    // Only the first monitor is captured, at its own size: the primary one,
    // else the one at the origin.
    void firstMonitorIsCaptured_data() {
        QTest::addColumn<QList<QStringList>>("xrandrCalls");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<Rgb>("colour");
        QTest::newRow("one monitor") << QList<QStringList>{} << QSize(640, 480) << red;
        QTest::newRow("primary monitor on the right")
            << QList<QStringList>{{"--setmonitor", "left", "320/1x480/1+0+0", "none"},
                                  {"--setmonitor", "*right", "320/1x480/1+320+0", "none"}}
            << QSize(320, 480) << blue;
        QTest::newRow("second monitor beside the first")
            << QList<QStringList>{{"--setmonitor", "side", "320/1x480/1+320+0", "none"}}
            << QSize(640, 480) << red;
    }
    void firstMonitorIsCaptured() {
        QFETCH(QList<QStringList>, xrandrCalls);
        QFETCH(QSize, size);
        QFETCH(Rgb, colour);
        XvfbServer server({.width = 640, .height = 480, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        for (const QStringList &call : xrandrCalls)
            QVERIFY(runXrandr(server.display(), call));
        Painter painter(server.display());
        painter.fill(QRect(0, 0, 320, 480), red);
        painter.fill(QRect(320, 0, 320, 480), blue);

        const auto image =
            grabAndDecode(std::make_shared<XcbCaptureSource>(server.display().toLocal8Bit()));
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), size);
        QVERIFY(closeTo(image->pixel(100, 240), colour));
    }

    // With all displays chosen, one picture of the desktop as the monitors
    // are laid out; what no monitor shows is painted over, whatever the
    // screen holds there.
    void allMonitorsAreCapturedAsLaidOut_data() {
        QTest::addColumn<QList<QStringList>>("xrandrCalls");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("onTheRight"); // shows the right half of the screen
        QTest::addColumn<QPoint>("inGap");      // (-1,-1): no gap
        QTest::newRow("one monitor")
            << QList<QStringList>{} << QSize(640, 480) << QPoint(600, 400) << QPoint(-1, -1);
        QTest::newRow("side by side, primary on the right")
            << QList<QStringList>{{"--setmonitor", "left", "320/1x480/1+0+0", "screen"},
                                  {"--setmonitor", "*right", "320/1x480/1+320+0", "none"}}
            << QSize(640, 480) << QPoint(600, 400) << QPoint(-1, -1);
        QTest::newRow("a shorter monitor beside a taller one")
            << QList<QStringList>{{"--setmonitor", "left", "320/1x480/1+0+0", "screen"},
                                  {"--setmonitor", "right", "320/1x240/1+320+0", "none"}}
            << QSize(640, 480) << QPoint(600, 200) << QPoint(480, 400);
        QTest::newRow("a monitor lower down, away from the origin")
            << QList<QStringList>{{"--setmonitor", "left", "320/1x240/1+0+0", "screen"},
                                  {"--setmonitor", "right", "200/1x240/1+400+240", "none"}}
            << QSize(600, 480) << QPoint(590, 470) << QPoint(360, 100);
    }
    void allMonitorsAreCapturedAsLaidOut() {
        QFETCH(QList<QStringList>, xrandrCalls);
        QFETCH(QSize, size);
        QFETCH(QPoint, onTheRight);
        QFETCH(QPoint, inGap);
        XvfbServer server({.width = 640, .height = 480, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        for (const QStringList &call : xrandrCalls)
            QVERIFY(runXrandr(server.display(), call));
        Painter painter(server.display());
        painter.fill(QRect(0, 0, 320, 480), red);
        painter.fill(QRect(320, 0, 320, 480), blue);

        m_preferences->setValue(prefkeys::recordDisplays, QStringLiteral("all"));
        const auto image =
            grabAndDecode(std::make_shared<XcbCaptureSource>(server.display().toLocal8Bit()));
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), size);
        QVERIFY(closeTo(image->pixel(100, 100), red));
        QVERIFY(closeTo(image->pixel(onTheRight.x(), onTheRight.y()), blue));
        if (inGap != QPoint(-1, -1))
            QVERIFY(closeTo(
                image->pixel(inGap.x(), inGap.y()),
                Rgb{desktoplayout::gapByte, desktoplayout::gapByte, desktoplayout::gapByte}));
    }

    // A monitor plugged in or removed while recording: the next capture
    // shows the new layout, one log line says so, and nothing fails.
    void aMonitorAddedOrRemovedIsFollowed() {
        XvfbServer server({.width = 640, .height = 480, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        QVERIFY(runXrandr(server.display(), {"--setmonitor", "left", "320/1x480/1+0+0", "screen"}));
        Painter painter(server.display());
        painter.fill(QRect(0, 0, 320, 480), red);
        painter.fill(QRect(320, 0, 320, 480), blue);
        m_preferences->setValue(prefkeys::recordDisplays, QStringLiteral("all"));
        LogRecorder log;
        ScreenshotGrabber grabber(
            std::make_shared<XcbCaptureSource>(server.display().toLocal8Bit()), *m_preferences);
        const auto grabSize = [&]() -> QSize {
            const GrabResult result = grabber.takeScreenshot();
            if (!std::holds_alternative<CapturedScreenshot>(result))
                return {};
            const auto image = decodeJpeg(std::get<CapturedScreenshot>(result).url.toLocalFile());
            return image ? QSize(image->width, image->height) : QSize();
        };
        const QString changed = QStringLiteral("Displays changed: ");

        QCOMPARE(grabSize(), QSize(320, 480));
        QVERIFY(log.startingWith(changed).isEmpty());
        QVERIFY(
            runXrandr(server.display(), {"--setmonitor", "right", "320/1x240/1+320+0", "none"}));
        QCOMPARE(grabSize(), QSize(640, 480));
        QCOMPARE(log.startingWith(changed),
                 QStringList{changed + "left 320x480 at 0,0; right 320x240 at 320,0; capturing all "
                                       "of them"});
        QCOMPARE(grabSize(), QSize(640, 480));
        QCOMPARE(log.startingWith(changed).size(), 1);
        QVERIFY(runXrandr(server.display(), {"--delmonitor", "right"}));
        QCOMPARE(grabSize(), QSize(320, 480));
        QCOMPARE(log.startingWith(changed).size(), 2);
        QVERIFY(log.startingWith(QStringLiteral("error")).isEmpty());
    }

    // A screen nobody drew on is not read again, but a capture of one
    // monitor never stands in for one of all of them, nor the other way.
    void aStillScreenIsReusedOnlyForTheSameDisplays() {
        XvfbServer server({.width = 640, .height = 480, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        QVERIFY(runXrandr(server.display(), {"--setmonitor", "left", "320/1x480/1+0+0", "screen"}));
        QVERIFY(
            runXrandr(server.display(), {"--setmonitor", "right", "320/1x480/1+320+0", "none"}));
        Painter painter(server.display());
        painter.fill(QRect(0, 0, 320, 480), red);
        painter.fill(QRect(320, 0, 320, 480), blue);
        ScreenshotGrabber grabber(
            std::make_shared<XcbCaptureSource>(server.display().toLocal8Bit()), *m_preferences);
        const auto grab = [&]() -> std::optional<DecodedImage> {
            const GrabResult result = grabber.takeScreenshot();
            if (!std::holds_alternative<CapturedScreenshot>(result))
                return std::nullopt;
            return decodeJpeg(std::get<CapturedScreenshot>(result).url.toLocalFile());
        };
        const auto first = grab();
        QVERIFY(first);
        QCOMPARE(first->width, 320);
        grabber.overrideDisplayChoice(DisplayChoice::all);
        const auto all = grab();
        QVERIFY(all);
        QCOMPARE(all->width, 640);
        QVERIFY(closeTo(all->pixel(500, 200), blue));
        grabber.overrideDisplayChoice(DisplayChoice::first);
        const auto firstAgain = grab();
        QVERIFY(firstAgain);
        QCOMPARE(firstAgain->width, 320);
    }

    // Whether anything was drawn on the display since a grab, as the server
    // reports it, for what may happen between the grab and the check.
    void drawingSinceTheGrabIsSeen_data() {
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("nothing drawn") << "nothing" << true;
        QTest::newRow("drawn on the display") << "inside" << false;
        QTest::newRow("drawn in a window on the display") << "window" << false;
        QTest::newRow("drawn beside the display") << "outside" << true;
        QTest::newRow("asked again after drawing") << "askedTwice" << false;
        QTest::newRow("grabbed again since") << "grabbedAgain" << false;
        QTest::newRow("what was drawn cannot be read back") << "fetchFails" << false;
        // However still the screen, now and then it is read again.
        QTest::newRow("still for many ticks") << "stillForLong" << false;
    }
    void drawingSinceTheGrabIsSeen() {
        QFETCH(QString, between);
        QFETCH(bool, unchanged);
        XvfbServer server({.width = 640, .height = 480, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        Painter painter(server.display());
        QVERIFY(painter.isConnected());
        painter.fill(QRect(0, 0, 640, 480), blue);
        const xcb_window_t window = painter.showWindow(QRect(40, 40, 100, 80));

        // A monitor on the left half of the screen.
        const Display display{QStringLiteral("left"), QRect(0, 0, 320, 480)};
        XcbCaptureSource source(server.display().toLocal8Bit());
        const std::uint64_t serial = source.image(display).value_or(Frame{}).serial;
        QVERIFY(serial != 0);

        if (between == QLatin1String("inside")) {
            painter.fill(QRect(300, 400, 2, 2), red);
        } else if (between == QLatin1String("window")) {
            painter.fill(QRect(10, 10, 4, 4), green, window);
        } else if (between == QLatin1String("outside")) {
            painter.fill(QRect(320, 0, 320, 480), yellow);
        } else if (between == QLatin1String("askedTwice")) {
            painter.fill(QRect(0, 0, 1, 1), red);
            QVERIFY(!source.unchangedSince(display, serial));
        } else if (between == QLatin1String("grabbedAgain")) {
            QVERIFY(source.image(display));
        } else if (between == QLatin1String("fetchFails")) {
            XcbScreenChanges::setRegionFetchFailsForTesting(true);
        } else if (between == QLatin1String("stillForLong")) {
            for (int i = 0; i < XcbScreenChanges::maxUnchangedInARow; ++i)
                QVERIFY(source.unchangedSince(display, serial));
        }
        const bool answer = source.unchangedSince(display, serial);
        XcbScreenChanges::setRegionFetchFailsForTesting(false);
        QCOMPARE(answer, unchanged);
        // A capture of another area is never vouched for.
        QVERIFY(!source.unchangedSince(Display{{}, QRect(0, 0, 640, 480)}, serial));
    }

    // Through the whole capture: a still screen is not read again and its
    // capture shares the earlier file; a drawn pixel is read and encoded.
    // A grab whose file could not be written is not forgotten: the next
    // capture shows what it saw, not the older file.
    void stillScreenIsNotReadAgain() {
        XvfbServer server({.width = 320, .height = 240, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        Painter painter(server.display());
        painter.fill(QRect(0, 0, 320, 240), blue);

        struct CountingSource final : CaptureSource {
            XcbCaptureSource inner;
            int images = 0;
            explicit CountingSource(const QByteArray &display)
                : inner(display) {}
            std::variant<std::vector<Display>, DisplayListError> activeDisplays() override {
                return inner.activeDisplays();
            }
            std::optional<Frame> image(const Display &display) override {
                ++images;
                return inner.image(display);
            }
            bool unchangedSince(const Display &display, std::uint64_t serial) override {
                return inner.unchangedSince(display, serial);
            }
        };
        auto source = std::make_shared<CountingSource>(server.display().toLocal8Bit());
        qint64 second = 1700000000;
        ScreenshotGrabber grabber(source, *m_preferences, [&] { return second; });
        const auto capture = [&]() -> QString {
            second += 3;
            const GrabResult result = grabber.takeScreenshot();
            return std::holds_alternative<CapturedScreenshot>(result)
                       ? std::get<CapturedScreenshot>(result).url.toLocalFile()
                       : QString();
        };
        const auto inode = [](const QString &path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
        };

        const QString first = capture();
        const QString still = capture();
        QVERIFY(!first.isEmpty() && !still.isEmpty() && still != first);
        QCOMPARE(source->images, 1);
        QCOMPARE(inode(still), inode(first));
        // Still again: the reuse itself is what the next check is against.
        const QString stillAgain = capture();
        QCOMPARE(source->images, 1);
        QCOMPARE(inode(stillAgain), inode(first));

        painter.fill(QRect(100, 100, 1, 1), red);
        const QString drawn = capture();
        QCOMPARE(source->images, 2);
        QVERIFY(inode(drawn) != inode(first));
        const auto drawnImage = decodeJpeg(drawn);
        QVERIFY(drawnImage && closeTo(drawnImage->pixel(160, 120), blue));

        // The disk refuses the next file (the file size limit), then frees up.
        painter.fill(QRect(0, 0, 320, 240), green);
        QString refused;
        {
            SmallDisk full(64);
            QVERIFY(full.isReady());
            refused = capture();
        }
        QVERIFY(refused.isEmpty());
        const QString after = capture();
        QVERIFY(!after.isEmpty());
        QVERIFY(inode(after) != inode(drawn));
        const auto afterImage = decodeJpeg(after);
        QVERIFY(afterImage && closeTo(afterImage->pixel(160, 120), green));
    }

    // The server goes away: grabs answer "no displays" without crashing; it
    // comes back on the same display: grabs work again.
    void serverRestartIsSurvived() {
        // Other tests start servers on the lowest free display numbers; a
        // high one stays free for the restart.
        std::unique_ptr<XvfbServer> server;
        for (int attempt = 0; attempt < 20 && (!server || server->display().isEmpty()); ++attempt) {
            const int number = 400 + int((QCoreApplication::applicationPid() + attempt * 37) % 500);
            server = std::make_unique<XvfbServer>(
                XvfbServer::Options{.width = 640,
                                    .height = 480,
                                    .depth = 24,
                                    .extraArguments = {QStringLiteral(":%1").arg(number)}});
        }
        QVERIFY(!server->display().isEmpty());
        const QString display = server->display();
        auto source = std::make_shared<XcbCaptureSource>(display.toLocal8Bit());
        QVERIFY(grabAndDecode(source));

        server.reset();
        LogRecorder log;
        ScreenshotGrabber grabber(source, *m_preferences);
        QVERIFY(std::holds_alternative<NoScreenshot>(grabber.takeScreenshot()));
        QCOMPARE(log.lines(), (QStringList{"Taking screenshot", "error: no displays"}));
        QVERIFY(!source->image(Display{{}, QRect(0, 0, 10, 10)}));

        XvfbServer again({.width = 320, .height = 200, .depth = 24, .extraArguments = {display}});
        QVERIFY(!again.display().isEmpty());
        QCOMPARE(again.display(), display);
        const auto image = grabAndDecode(source);
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), QSize(320, 200));
    }

    void focusedApplication_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected"); // empty: none
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        QTest::newRow("no window manager") << "none"
                                           << "";
        QTest::newRow("nothing focused") << "activeNone"
                                         << "";
        QTest::newRow("process of the window") << "pid" << self;
        QTest::newRow("class of the window") << "class"
                                             << "KestrovaProbe";
        QTest::newRow("process gone, class known") << "deadPidAndClass"
                                                   << "KestrovaProbe";
    }
    void focusedApplication() {
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        XvfbServer server;
        QVERIFY(!server.display().isEmpty());
        Painter painter(server.display());
        const xcb_atom_t activeWindow = painter.atom("_NET_ACTIVE_WINDOW");
        const xcb_window_t window = painter.createWindow();
        if (setup == QLatin1String("activeNone")) {
            const std::uint32_t none = XCB_WINDOW_NONE;
            painter.setProperty(painter.root(), activeWindow, XCB_ATOM_WINDOW, 32, &none, 1);
        } else if (setup != QLatin1String("none")) {
            painter.setProperty(painter.root(), activeWindow, XCB_ATOM_WINDOW, 32, &window, 1);
        }
        if (setup == QLatin1String("pid") || setup == QLatin1String("deadPidAndClass")) {
            const std::uint32_t pid = setup == QLatin1String("pid")
                                          ? std::uint32_t(QCoreApplication::applicationPid())
                                          : 0x3ffffffu; // above any pid Linux hands out
            painter.setProperty(window, painter.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid,
                                1);
        }
        if (setup == QLatin1String("class") || setup == QLatin1String("deadPidAndClass")) {
            const char windowClass[] = "kestrova-probe\0KestrovaProbe";
            painter.setProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, windowClass,
                                sizeof(windowClass));
        }

        EwmhFocusedApplication focus(server.display().toLocal8Bit());
        const std::optional<RunningApplication> application = focus.focusedApplication();
        if (expected.isEmpty()) {
            QVERIFY(!application);
        } else {
            QVERIFY(application);
            QCOMPARE(application->localizedName, expected);
        }
    }

    // The windows of a grab come from the same moment as its pixels: real
    // windows of other processes under a window manager, top-most first,
    // with their frames, names, processes and the focus; minimised and
    // off-screen parts left out.
    void windowsOfTheGrab() {
#ifndef KESTROVA_WINDOW_DRIVER
        QSKIP("built without the window driver");
#else
        DesktopSession desktop;
        if (!desktop.isReady())
            QSKIP("no Xvfb with openbox here");
        auto notes =
            desktop.open(KESTROVA_WINDOW_DRIVER, {"--class", "Notes", "--caption", "Shopping list",
                                                  "--text", "milk", "--place", "40,60,500,300"});
        QVERIFY(notes);
        auto ledger = desktop.open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Ledger", "--caption", "Ledger \u00b7 March",
                                    "--text", "sums", "--place", "300,200,600,400"});
        QVERIFY(ledger);
        QVERIFY(desktop.xdotool({"windowactivate", "--sync", QString::number(ledger->id)}));

        XcbCaptureSource source(desktop.display().toLocal8Bit());
        QVERIFY(source.listsWindows());
        const kestrova::Display screen{QStringLiteral("screen"), QRect(0, 0, 1280, 800)};
        std::optional<Frame> frame;
        const auto grabWindows = [&] {
            frame = source.image(screen);
            return frame && frame->windowsKnown ? frame->windows : std::vector<VisibleWindow>{};
        };
        QTRY_VERIFY_WITH_TIMEOUT(grabWindows().size() == 2 && frame->windows[0].focused, 20000);

        Painter painter(desktop.display());
        const auto clientRect = [&](quint32 window) {
            XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
                painter.get(), xcb_get_geometry(painter.get(), window), nullptr));
            XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
                painter.get(),
                xcb_translate_coordinates(painter.get(), window, painter.root(), 0, 0), nullptr));
            return geometry && position
                       ? QRect(position->dst_x, position->dst_y, geometry->width, geometry->height)
                       : QRect();
        };
        const VisibleWindow &top = frame->windows[0];
        const VisibleWindow &below = frame->windows[1];
        QCOMPARE(top.className, QStringLiteral("Ledger"));
        QCOMPARE(top.instanceName, QStringLiteral("kestrova_window_driver"));
        QCOMPARE(top.title, QStringLiteral("Ledger \u00b7 March"));
        QCOMPARE(top.pid, ledger->pid());
        QCOMPARE(below.className, QStringLiteral("Notes"));
        QCOMPARE(below.title, QStringLiteral("Shopping list"));
        QCOMPARE(below.pid, notes->pid());
        QVERIFY(!below.focused);
        // The frame the window manager drew (title bar) is part of the window.
        for (const auto &[listed, id] : {std::pair{top, ledger->id}, std::pair{below, notes->id}}) {
            const QRect client = clientRect(id);
            QVERIFY2(listed.rect.contains(client) && listed.rect.height() > client.height(),
                     qPrintable(QStringLiteral("%1: %2,%3 %4x%5 around %6,%7 %8x%9")
                                    .arg(listed.className)
                                    .arg(listed.rect.x())
                                    .arg(listed.rect.y())
                                    .arg(listed.rect.width())
                                    .arg(listed.rect.height())
                                    .arg(client.x())
                                    .arg(client.y())
                                    .arg(client.width())
                                    .arg(client.height())));
        }

        // Focus moves to the lower window: it is raised and comes first.
        QVERIFY(desktop.xdotool({"windowactivate", "--sync", QString::number(notes->id)}));
        QTRY_VERIFY_WITH_TIMEOUT(grabWindows().size() == 2 &&
                                     frame->windows[0].className == QLatin1String("Notes") &&
                                     frame->windows[0].focused && !frame->windows[1].focused,
                                 20000);

        // Partly off the screen: clipped to the frame.
        QVERIFY(
            desktop.xdotool({"windowmove", "--sync", QString::number(ledger->id), "1000", "600"}));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const VisibleWindow &window : grabWindows()) {
                    if (window.className == QLatin1String("Ledger")) {
                        return window.rect.right() == 1279 && window.rect.bottom() == 799 &&
                               window.rect.left() > 900;
                    }
                }
                return false;
            }(),
            20000);

        // Minimised: no longer on screen, so no longer listed.
        QVERIFY(desktop.xdotool({"windowminimize", "--sync", QString::number(notes->id)}));
        QTRY_VERIFY_WITH_TIMEOUT(grabWindows().size() == 1 &&
                                     frame->windows[0].className == QLatin1String("Ledger"),
                                 20000);

        // Without the listing the frame says it does not know.
        XcbCaptureSource unlisted(desktop.display().toLocal8Bit(),
                                  XcbCaptureSource::SharedMemory::whenAvailable,
                                  XcbCaptureSource::ChangeTracking::whenAvailable,
                                  XcbCaptureSource::WindowListing::never);
        const std::optional<Frame> plain = unlisted.image(screen);
        QVERIFY(plain);
        QVERIFY(!plain->windowsKnown);
        QVERIFY(plain->windows.empty());
#endif
    }

    // A window's properties are kept between grabs; every change to one of
    // them, and a window id given to another program's window, is seen by
    // the very next grab. A stale class or title would leave an excluded or
    // private window unmasked.
    void windowPropertiesFollowEveryChange_data() {
        QTest::addColumn<WindowChange>("change");
        QTest::newRow("title becomes a private one") << WindowChange::title;
        QTest::newRow("old-style title changes") << WindowChange::legacyTitle;
        QTest::newRow("class changes") << WindowChange::windowClass;
        QTest::newRow("process changes") << WindowChange::pid;
        QTest::newRow("minimised") << WindowChange::minimised;
        QTest::newRow("frame drawn around it") << WindowChange::frame;
        QTest::newRow("id reused by another program") << WindowChange::idReused;
    }
    void windowPropertiesFollowEveryChange() {
        QFETCH(WindowChange, change);
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        Painter painter(server.display());
        QVERIFY(painter.isConnected());
        // Named before the first grab, as a window manager's would be.
        const xcb_atom_t utf8 = painter.atom("UTF8_STRING");
        const xcb_atom_t netName = painter.atom("_NET_WM_NAME");
        const xcb_atom_t netPid = painter.atom("_NET_WM_PID");
        const xcb_atom_t netState = painter.atom("_NET_WM_STATE");
        const xcb_atom_t hidden = painter.atom("_NET_WM_STATE_HIDDEN");
        const xcb_atom_t extents = painter.atom("_NET_FRAME_EXTENTS");
        const auto setText = [&](xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                 const QByteArray &text) {
            painter.setProperty(window, name, type, 8, text.constData(),
                                std::uint32_t(text.size()));
        };
        const auto describe = [&](xcb_window_t window, const char *windowClass, bool modern) {
            setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                    QByteArray(windowClass) + '\0' + windowClass + '\0');
            if (modern)
                setText(window, netName, utf8, "Notes");
            else
                setText(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Notes");
            const std::uint32_t pid = 4242;
            painter.setProperty(window, netPid, XCB_ATOM_CARDINAL, 32, &pid, 1);
        };
        const QRect place(40, 30, 100, 80);
        xcb_window_t window = painter.showWindow(place);
        describe(window, "notes", change != WindowChange::legacyTitle);

        XcbCaptureSource source(server.display().toLocal8Bit());
        const kestrova::Display screen{QStringLiteral("screen"), QRect(0, 0, 320, 200)};
        const auto listed = [&]() -> std::optional<VisibleWindow> {
            const std::optional<Frame> frame = source.image(screen);
            if (!frame || !frame->windowsKnown)
                return std::nullopt;
            for (const VisibleWindow &shown : frame->windows) {
                // One just gone is listed for its mask, not as shown.
                if (shown.rect.intersects(place) && !shown.vanishing)
                    return shown;
            }
            return VisibleWindow{};
        };
        // Twice: the second grab answers from what the first one kept.
        for (int grab = 0; grab < 2; ++grab) {
            const std::optional<VisibleWindow> before = listed();
            QVERIFY(before);
            QCOMPARE(before->className, QStringLiteral("notes"));
            QCOMPARE(before->title, QStringLiteral("Notes"));
            QCOMPARE(before->pid, qint64(4242));
            QCOMPARE(before->rect, place);
        }

        VisibleWindow expected;
        expected.className = QStringLiteral("notes");
        expected.instanceName = QStringLiteral("notes");
        expected.title = QStringLiteral("Notes");
        expected.pid = 4242;
        expected.rect = place;
        switch (change) {
        case WindowChange::title:
            setText(window, netName, utf8, "Bank \xe2\x80\x94 Private Browsing");
            expected.title = QStringLiteral("Bank \u2014 Private Browsing");
            break;
        case WindowChange::legacyTitle:
            setText(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Private Browsing");
            expected.title = QStringLiteral("Private Browsing");
            break;
        case WindowChange::windowClass:
            setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, QByteArray("vault\0Vault\0", 12));
            expected.instanceName = QStringLiteral("vault");
            expected.className = QStringLiteral("Vault");
            break;
        case WindowChange::pid: {
            const std::uint32_t pid = 777;
            painter.setProperty(window, netPid, XCB_ATOM_CARDINAL, 32, &pid, 1);
            expected.pid = 777;
            break;
        }
        case WindowChange::minimised:
            painter.setProperty(window, netState, XCB_ATOM_ATOM, 32, &hidden, 1);
            expected = VisibleWindow{}; // not listed
            break;
        case WindowChange::frame: {
            const std::uint32_t frame[4] = {5, 5, 20, 5}; // left, right, top, bottom
            painter.setProperty(window, extents, XCB_ATOM_CARDINAL, 32, frame, 4);
            expected.rect = place.adjusted(-5, -20, 5, 5);
            break;
        }
        case WindowChange::idReused: {
            // The same id, now another program's window; X hands out ids
            // again only after their window is gone.
            xcb_destroy_window(painter.get(), window);
            const std::uint32_t background = 0;
            xcb_create_window(painter.get(), XCB_COPY_FROM_PARENT, window, painter.root(),
                              std::int16_t(place.x()), std::int16_t(place.y()),
                              std::uint16_t(place.width()), std::uint16_t(place.height()), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              XCB_CW_BACK_PIXEL, &background);
            xcb_map_window(painter.get(), window);
            painter.sync();
            setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, QByteArray("vault\0Vault\0", 12));
            setText(window, netName, utf8, "Vault");
            expected.instanceName = QStringLiteral("vault");
            expected.className = QStringLiteral("Vault");
            expected.title = QStringLiteral("Vault");
            expected.pid = 0;
            break;
        }
        }
        const std::optional<VisibleWindow> after = listed();
        QVERIFY(after);
        QCOMPARE(after->className, expected.className);
        QCOMPARE(after->instanceName, expected.instanceName);
        QCOMPARE(after->title, expected.title);
        QCOMPARE(after->pid, expected.pid);
        QCOMPARE(after->rect, expected.rect);
    }

    void noServerMeansNoFocusedApplication() {
        EwmhFocusedApplication focus(QByteArrayLiteral(":9999"));
        QVERIFY(!focus.focusedApplication());
    }
};

int main(int argc, char **argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestXcbCaptureSource test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_xcbcapturesource.moc"
