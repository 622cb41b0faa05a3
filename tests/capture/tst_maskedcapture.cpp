#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"
#include "DesktopSession.h"

#include "capture/RecordingGate.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/xcb/XcbCaptureSource.h"
#include "textindex/TextIndexer.h"
#include "textindex/TextSearch.h"

#include <QApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <xcb/xcb.h>

using namespace kestrova;
using namespace kestrova::test;
using namespace kestrova::textindex;

namespace {

constexpr int settleMs = 20000;
constexpr int readTimeoutMs = 240000;
DesktopSession *desktop = nullptr; // made in main(), before the application

// Mask grey, allowing for what JPEG does to a flat area next to an edge.
bool isMaskGrey(const Rgb &pixel) {
    const auto near = [](int value) {
        return std::abs(value - WindowMask::maskByte) <= 12;
    };
    return near(pixel.red) && near(pixel.green) && near(pixel.blue);
}
// The excluded window's paper: a strong yellow nothing else on screen shows.
bool isVaultYellow(const Rgb &pixel) {
    return pixel.red > 200 && pixel.green > 180 && pixel.blue < 120;
}
int countPixels(const DecodedImage &image, const std::function<bool(const Rgb &)> &matches) {
    int count = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            count += matches(image.pixel(x, y)) ? 1 : 0;
    return count;
}

} // namespace

// Real windows of other processes under a real window manager, captured the
// way every tick captures, and read by the real text engine: what is masked
// never reaches a file or the index.
class TestMaskedCapture : public CaptureWorkspace {
    Q_OBJECT
private:
    std::shared_ptr<XcbCaptureSource> m_source;

    std::optional<CapturedScreenshot> grab(Failure *reason = nullptr) {
        ScreenshotGrabber grabber(m_source, *m_preferences);
        GrabResult result = grabber.takeScreenshot(reason);
        if (const auto *captured = std::get_if<CapturedScreenshot>(&result))
            return *captured;
        return std::nullopt;
    }
    // The rectangle of `window`'s frame as the capture source lists it.
    QRect listedRect(const QString &className) {
        const kestrova::Display screen{QStringLiteral("screen"), QRect(0, 0, 1280, 800)};
        const std::optional<Frame> frame = m_source->image(screen);
        if (!frame)
            return {};
        for (const VisibleWindow &window : frame->windows) {
            if (window.className == className)
                return window.rect;
        }
        return {};
    }
    // Waits (bounded) until `className`'s frame lies at `clientTopLeft`:
    // the client's corner, with the window manager's frame (a border, a
    // title bar) just above and left of it.
    bool settledAt(const QString &className, const QPoint &clientTopLeft) {
        QDeadlineTimer deadline(settleMs);
        while (!deadline.hasExpired()) {
            const QRect rect = listedRect(className);
            const QPoint offset = clientTopLeft - rect.topLeft();
            if (!rect.isEmpty() && offset.x() >= 0 && offset.y() >= 0 &&
                offset.manhattanLength() <= 60)
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }

private slots:
    void initTestCase() {
        if (!desktop->isReady())
            QSKIP("no Xvfb with openbox here");
        m_source = std::make_shared<XcbCaptureSource>(desktop->display().toLocal8Bit());
    }
    void init() { QVERIFY(prepareWorkspace({.store = true, .chosen = true})); }

    // A secret in an excluded window that is not focused and partly covered
    // is in no capture: not in its pixels, not when it moved, not when
    // minimised, and not in the text the engine reads; the focused window
    // beside it is captured and named.
    void secretStaysOffDisk() {
        auto vault = desktop->open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Vault", "--caption", "Vault", "--text",
                                    "secret banana password", "--paper", "#ffe000", "--pixel-size",
                                    "40", "--place", "60,80,760,300"});
        QVERIFY(vault);
        auto notes = desktop->open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Notes", "--caption", "Notes", "--text",
                                    "ferry timetable changes on Tuesday", "--pixel-size", "32",
                                    "--place", "560,240,660,420"});
        QVERIFY(notes);
        QVERIFY(desktop->xdotool({"windowactivate", "--sync", QString::number(notes->id)}));
        QVERIFY(settledAt("Notes", QPoint(560, 240)));
        const QRect vaultRect = listedRect("Vault");
        const QRect notesRect = listedRect("Notes");
        QVERIFY(vaultRect.intersects(notesRect));

        // Not excluded yet: the secret is on screen and in the capture.
        const std::optional<CapturedScreenshot> control = grab();
        QVERIFY(control);
        const auto controlImage = decodeJpeg(control->url.toLocalFile());
        QVERIFY(controlImage);
        QVERIFY(countPixels(*controlImage, isVaultYellow) > 10000);
        QVERIFY(m_store->saveScreenshot(control->url, MediaTime{1000, 1}, control->focused).ok());

        RecordingGate gate(*m_preferences, [] { return qint64(2000); });
        gate.setExcludedApplications({QStringLiteral("vault")});
        const std::optional<CapturedScreenshot> masked = grab();
        QVERIFY(masked);
        QVERIFY(masked->focusKnown);
        QVERIFY(masked->focused);
        QCOMPARE(masked->focused->localizedName, QStringLiteral("kestrova_window_driver"));
        auto image = decodeJpeg(masked->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        // Its uncovered part is grey; where Notes lies over it, Notes shows.
        QVERIFY(isMaskGrey(image->pixel(vaultRect.left() + 20, vaultRect.center().y())));
        const QRect overlap = vaultRect.intersected(notesRect);
        QVERIFY(!isMaskGrey(image->pixel(overlap.center().x(), overlap.center().y())));
        QVERIFY(!isMaskGrey(image->pixel(notesRect.right() - 20, notesRect.bottom() - 20)));
        QVERIFY(m_store->saveScreenshot(masked->url, MediaTime{2000, 1}, masked->focused).ok());

        // Moved between two captures: masked where it is now, not where it was.
        QVERIFY(
            desktop->xdotool({"windowmove", "--sync", QString::number(vault->id), "40", "520"}));
        QVERIFY(settledAt("Vault", QPoint(40, 520)));
        const std::optional<CapturedScreenshot> moved = grab();
        QVERIFY(moved);
        image = decodeJpeg(moved->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        QVERIFY(isMaskGrey(image->pixel(80, 600)));
        QVERIFY(!isMaskGrey(image->pixel(vaultRect.left() + 20, vaultRect.top() + 40)));

        // Just minimised: what lay under it may not be drawn again yet, so
        // it is masked where it was.
        QVERIFY(desktop->xdotool({"windowminimize", "--sync", QString::number(vault->id)}));
        const std::optional<CapturedScreenshot> leaving = grab();
        QVERIFY(leaving);
        image = decodeJpeg(leaving->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        QVERIFY(isMaskGrey(image->pixel(80, 600)));

        // Minimised a while: nothing of it on screen, nothing masked.
        QTRY_VERIFY_WITH_TIMEOUT(listedRect("Vault").isEmpty(), settleMs);
        const std::optional<CapturedScreenshot> minimised = grab();
        QVERIFY(minimised);
        image = decodeJpeg(minimised->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        QVERIFY(!isMaskGrey(image->pixel(80, 600)));

        // The engine reads the control capture's secret, and not the masked one's.
        const QString storePath = m_store->storePath();
        m_store.reset();
        TextIndexer indexer(storePath);
        QSignalSpy indexed(&indexer, &TextIndexer::sliceIndexed);
        indexer.start();
        QTRY_COMPARE_WITH_TIMEOUT(indexed.size(), 2, readTimeoutMs);
        indexer.stop();
        auto search = TextSearch::open(storePath);
        QVERIFY(search.ok());
        auto secret = search->search(TextQuery::fromUserText("banana password", false), {});
        QVERIFY(secret.ok());
        QCOMPARE(secret->hits.size(), std::size_t(1));
        QCOMPARE(secret->hits[0].timestamp, std::optional<qint64>(1000));
        auto ferry = search->search(TextQuery::fromUserText("ferry timetable", false), {});
        QVERIFY(ferry.ok());
        // The words beside it were read (a line both captures show is kept once).
        QVERIFY(!ferry->hits.empty());
    }

    // Focused and covering the whole screen, an excluded window leaves
    // nothing to keep: no file is written, and the reason says which.
    void excludedFullScreenIsSkipped() {
        auto vault = desktop->open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Vault", "--caption", "Vault", "--text", "secret",
                                    "--paper", "#ffe000", "--place", "0,0,400,300"});
        QVERIFY(vault);
        const QString id = QString::number(vault->id);
        QVERIFY(desktop->xdotool({"windowactivate", "--sync", id}));
        QVERIFY(desktop->xdotool({"windowsize", "--sync", id, "1400", "900"}));
        QVERIFY(desktop->xdotool({"windowmove", "--sync", id, "0", "0"}));
        RecordingGate gate(*m_preferences, [] { return qint64(2000); });
        gate.setExcludedApplications({QStringLiteral("Vault")});
        QTRY_VERIFY_WITH_TIMEOUT(listedRect("Vault") == QRect(0, 0, 1280, 800), settleMs);
        ScreenshotGrabber grabber(m_source, *m_preferences);
        Failure reason;
        const GrabResult result = grabber.takeScreenshot(&reason);
        QVERIFY(std::holds_alternative<NoScreenshot>(result));
        QVERIFY(std::get<NoScreenshot>(result).excluded);
        QCOMPARE(reason.message,
                 QStringLiteral("kestrova_window_driver is excluded from recording."));
        QVERIFY(QDir(m_folder + "/Kestrova").entryList(QDir::Files).isEmpty());
    }

    // Recording all displays: an excluded window lying across two monitors
    // is masked on both, in the one picture of the desktop.
    void excludedWindowAcrossTwoMonitors() {
        const auto xrandr = [](const QStringList &arguments) {
            return runXrandr(desktop->display(), arguments);
        };
        QVERIFY(xrandr({"--setmonitor", "left", "640/1x800/1+0+0", "screen"}));
        QVERIFY(xrandr({"--setmonitor", "right", "640/1x600/1+640+0", "none"}));
        // The desktop is one monitor again for the tests after this one.
        const auto restore = qScopeGuard([&] {
            xrandr({"--delmonitor", "right"});
            xrandr({"--delmonitor", "left"});
        });
        auto vault = desktop->open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Vault", "--caption", "Vault", "--text", "secret",
                                    "--paper", "#ffe000", "--place", "420,100,500,300"});
        QVERIFY(vault);
        QVERIFY(settledAt("Vault", QPoint(420, 100)));
        m_preferences->setValue(prefkeys::recordDisplays, QStringLiteral("all"));
        RecordingGate gate(*m_preferences, [] { return qint64(2000); });
        gate.setExcludedApplications({QStringLiteral("Vault")});

        const std::optional<CapturedScreenshot> captured = grab();
        QVERIFY(captured);
        const auto image = decodeJpeg(captured->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(QSize(image->width, image->height), QSize(1280, 800));
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        QVERIFY(isMaskGrey(image->pixel(500, 250)));
        QVERIFY(isMaskGrey(image->pixel(800, 250)));
    }

    // A browser's private window is masked by its title, unless the option
    // is off.
    void privateBrowsingWindow() {
        auto browser = desktop->open(
            KESTROVA_WINDOW_DRIVER,
            {"--class", "firefox", "--caption", "Bank — Mozilla Firefox Private Browsing", "--text",
             "balance", "--paper", "#ffe000", "--place", "100,100,500,300"});
        QVERIFY(browser);
        QVERIFY(desktop->xdotool({"windowactivate", "--sync", QString::number(browser->id)}));
        QVERIFY(settledAt("firefox", QPoint(100, 100)));
        std::optional<CapturedScreenshot> captured = grab();
        QVERIFY(captured);
        auto image = decodeJpeg(captured->url.toLocalFile());
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);

        m_preferences->setValue(prefkeys::maskPrivateBrowsing, false);
        captured = grab();
        QVERIFY(captured);
        image = decodeJpeg(captured->url.toLocalFile());
        QVERIFY(image);
        QVERIFY(countPixels(*image, isVaultYellow) > 10000);
    }

    // This program's own window is masked, so a screen where only its own
    // status line changed is still, and its capture is a link to the
    // previous file.
    void ownWindowKeepsTheScreenStill() {
        auto notes = desktop->open(KESTROVA_WINDOW_DRIVER,
                                   {"--class", "Notes", "--caption", "Notes", "--text", "agenda",
                                    "--place", "700,100,400,300"});
        QVERIFY(notes);
        QLabel own(QStringLiteral("Recording · 12 captures today"));
        own.setStyleSheet(QStringLiteral("background: #ffe000; color: black;"));
        own.setGeometry(50, 50, 500, 200);
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));
        QVERIFY(settledAt("Notes", QPoint(700, 100)));
        const auto drawn = [&] {
            own.repaint();
            // A round trip on the window's own connection: the server has
            // drawn everything it was sent before it answers.
            auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
            xcb_connection_t *c = x11->connection();
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        };
        drawn();
        XcbCaptureSource raw(
            desktop->display().toLocal8Bit(), XcbCaptureSource::SharedMemory::whenAvailable,
            XcbCaptureSource::ChangeTracking::never, XcbCaptureSource::WindowListing::never);
        const kestrova::Display screen{QStringLiteral("screen"), QRect(0, 0, 1280, 800)};
        const auto before = raw.image(screen);
        QVERIFY(before);
        const FrameDigest rawBefore = FrameDigest::of(*before);

        ScreenshotGrabber grabber(m_source, *m_preferences, [] { return qint64(1700000000); });
        const GrabResult first = grabber.takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(first));
        const QString firstPath = std::get<CapturedScreenshot>(first).url.toLocalFile();
        auto image = decodeJpeg(firstPath);
        QVERIFY(image);
        QCOMPARE(countPixels(*image, isVaultYellow), 0);
        QVERIFY(isMaskGrey(image->pixel(300, 150)));

        own.setText(QStringLiteral("Recording · 13 captures today"));
        drawn();
        const auto after = raw.image(screen);
        QVERIFY(after);
        QVERIFY(FrameDigest::of(*after) != rawBefore); // the screen did change

        const GrabResult second = grabber.takeScreenshot();
        QVERIFY(std::holds_alternative<CapturedScreenshot>(second));
        const QString secondPath = std::get<CapturedScreenshot>(second).url.toLocalFile();
        QVERIFY(secondPath != firstPath);
        struct stat a {
        }, b{};
        QCOMPARE(::stat(QFile::encodeName(firstPath).constData(), &a), 0);
        QCOMPARE(::stat(QFile::encodeName(secondPath).constData(), &b), 0);
        QCOMPARE(a.st_ino, b.st_ino);
    }
};

int main(int argc, char **argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // A desktop of our own: other tests' windows must not cover these.
    XvfbServer::Options screen;
    screen.extraArguments = {QStringLiteral("-br")}; // a black desktop, not a pattern
    DesktopSession session(screen);
    desktop = &session;
    qputenv("DISPLAY", session.display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestMaskedCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_maskedcapture.moc"
