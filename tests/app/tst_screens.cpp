// The new states of the window as a user sees them, on a screen of the size
// named by KESTROVA_TEST_SCREEN ("1280x720"): a private X server with a
// window manager, the real window group, store and export sheet. Checks that
// the window and every sheet fit the screen and that the welcome sheet leaves
// the toolbar free, and keeps a screenshot of each state under
// $KESTROVA_ARTIFACTS_DIR/screens-WxH/.
#include "XvfbServer.h"
#include "tests/views/ViewsFixture.h"

#include "TestRecorder.h"
#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/TrayIcon.h"
#include "app/WindowSheets.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "views/DesktopOpener.h"
#include "views/ExportDayDialog.h"
#include "views/FolderPicker.h"
#include "views/MovieProgressView.h"
#include "views/RecordingStatusLine.h"
#include "views/ScreenshotArea.h"
#include "views/ScreenshotViewer.h"
#include "views/SearchView.h"
#include "views/SliderView.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <cerrno>
#include <cstring>

using namespace kestrova;
using namespace kestrova::test;

class TestScreens : public QObject {
    Q_OBJECT
public:
    explicit TestScreens(QSize screen)
        : m_screenSize(screen) {}

private:
    QSize m_screenSize;
    QString m_artifacts;
    QProcess m_windowManager;
    QTemporaryDir m_home;
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<Recorder> m_recorder; // outlives the app
    std::unique_ptr<TessalyApp> m_app;
    std::unique_ptr<MainScene> m_scene;

    static Preferences &preferences() { return Preferences::standard(); }

    // Lets the window manager and Qt finish placing and painting.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QTest::qWait(20);
        }
    }
    void shoot(const QString &name) {
        settle();
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        QVERIFY(shot.save(m_artifacts + "/" + name + ".png"));
    }
    QRect screenArea() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    void verifyFits(const QWidget *widget) {
        const QRect frame = widget->frameGeometry();
        QVERIFY2(screenArea().contains(frame),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 leaves the %6x%7 screen")
                                .arg(widget->objectName())
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(m_screenSize.width())
                                .arg(m_screenSize.height())));
    }
    static TickOutcome outcome(TickOutcome::Kind kind, const QString &message = {},
                               const QString &detail = {}) {
        TickOutcome made;
        made.kind = kind;
        made.failure = Failure{message, detail};
        made.second = QDateTime::currentSecsSinceEpoch();
        return made;
    }
    // A screenshot that looks like a desktop, so the pictures read as such.
    QUrl writeDesktopShot(qint64 second, const QString &title) {
        QImage image(1280, 720, QImage::Format_RGB32);
        image.fill(QColor(52, 101, 164));
        QPainter painter(&image);
        painter.fillRect(QRect(80, 60, 1120, 600), QColor(245, 245, 245));
        painter.fillRect(QRect(80, 60, 1120, 40), QColor(60, 60, 60));
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPixelSize(22);
        painter.setFont(font);
        painter.drawText(QRect(100, 60, 1000, 40), Qt::AlignVCenter, title);
        painter.setPen(QColor(40, 40, 40));
        for (int line = 0; line < 12; ++line)
            painter.drawText(QPoint(120, 150 + line * 38),
                             QStringLiteral("%1  capture line %2").arg(second).arg(line + 1));
        painter.end();
        const QString path =
            m_fixture->captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(second);
        image.save(path, "JPEG");
        return QUrl::fromLocalFile(path);
    }

private slots:
    void initTestCase() {
        const QString artifacts =
            qEnvironmentVariable("KESTROVA_ARTIFACTS_DIR", QDir::currentPath() + "/artifacts");
        m_artifacts =
            artifacts +
            QStringLiteral("/screens-%1x%2").arg(m_screenSize.width()).arg(m_screenSize.height());
        QVERIFY(QDir().mkpath(m_artifacts));
        QCOMPARE(QGuiApplication::primaryScreen()->size(), m_screenSize);
        if (QStandardPaths::findExecutable("openbox").isEmpty())
            QSKIP("openbox is not installed");
        const QString ready = m_home.filePath("openbox-ready");
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.setStandardOutputFile(QProcess::nullDevice());
        m_windowManager.start("openbox", {"--sm-disable", "--startup", "touch '" + ready + "'"});
        QVERIFY(m_windowManager.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 20000);
    }
    void cleanupTestCase() {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(5000);
    }

    void init() {
        preferences().clear();
        m_fixture = std::make_unique<StoreFixture>();
        TessalyApp::Options options;
        options.buildVersion = QStringLiteral("2.0");
        options.reviewWait = [](std::function<void()>) {
        };
        m_recorder = makeTestRecorder(m_fixture->store(), preferences());
        m_app = std::make_unique<TessalyApp>(*m_recorder, options);
        m_scene = std::make_unique<MainScene>(*m_app);
    }
    void cleanup() {
        m_app->surface().stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_app->surface().ticksInFlight(), 0, 10000);
        FolderPicker::setChooserForTesting({});
        DesktopOpener::setHandlerForTesting({});
        m_scene.reset();
        m_app.reset();
        m_recorder.reset();
        m_fixture.reset();
    }

    // First start: the window and the welcome sheet fit, the sheet leaves the
    // toolbar and the status line free; closing the sheet without a folder
    // and pressing play shows the failure with its fix, never "recording".
    void firstStartAndTheStatusLine() {
        SearchView *window = m_scene->openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QTRY_VERIFY(sheets->onboardingSheet()->isVisible());
        shoot("01-welcome");
        verifyFits(window);
        verifyFits(sheets->onboardingSheet());
        const QWidget *toolbarSwitch = window->recordingSwitch();
        const int toolbarBottom =
            toolbarSwitch->mapToGlobal(QPoint(0, toolbarSwitch->height())).y();
        qDebug() << "sheet" << sheets->onboardingSheet()->frameGeometry() << "window"
                 << window->geometry() << window->frameGeometry() << "central"
                 << window->centralWidget()->mapToGlobal(QPoint(0, 0)) << "switch bottom"
                 << toolbarBottom;
        QVERIFY2(sheets->onboardingSheet()->frameGeometry().top() >= toolbarBottom,
                 "the welcome sheet covers the toolbar");
        auto *line = window->findChild<RecordingStatusLine *>();
        QVERIFY(line->isVisible());
        QVERIFY(sheets->onboardingSheet()->frameGeometry().bottom() <
                line->mapToGlobal(QPoint(0, 0)).y());

        sheets->onboardingSheet()->close();
        QTRY_VERIFY(!sheets->onboardingSheet()->isVisible());
        // Without a folder the switch asks for one; cancelled, nothing starts.
        FolderPicker::setChooserForTesting(
            [](QWidget *, const QString &) { return std::optional<QUrl>(); });
        window->recordingSwitch()->click();
        QVERIFY(!m_app->surface().isOn());
        QCOMPARE(line->headlineText(),
                 QStringLiteral("Not recording: no capture folder is chosen"));
        QVERIFY(line->fixButton()->isVisible());
        shoot("02-no-folder");

        FolderPicker::setChooserForTesting([this](QWidget *, const QString &) {
            return QUrl::fromLocalFile(m_fixture->workingFolder());
        });
        line->fixButton()->click();
        QCOMPARE(line->headlineText(), QStringLiteral("Recording every 3 seconds"));
        emit m_app->surface().tickOutcome(outcome(TickOutcome::Kind::saved));
        shoot("03-recording");
        emit m_app->surface().tickOutcome(outcome(TickOutcome::Kind::failed,
                                                  "The screenshot could not be written.",
                                                  QString::fromLocal8Bit(std::strerror(ENOSPC))));
        QCOMPARE(line->headlineText(), QStringLiteral("Not recording: the disk is full"));
        shoot("04-disk-full");
        emit m_app->surface().tickOutcome(outcome(TickOutcome::Kind::failed,
                                                  "The screen could not be captured.",
                                                  "the X server refused the image request"));
        shoot("05-no-screen");
        // However long the reason, the line stays one line and the window
        // keeps its height; the whole reason is a click away.
        const int windowHeight = window->frameGeometry().height();
        const int lineHeight = line->height();
        const QString longReason = QString(QStringLiteral("the X server refused the image "
                                                          "request "))
                                       .repeated(12);
        emit m_app->surface().tickOutcome(
            outcome(TickOutcome::Kind::failed, "The screen could not be captured.", longReason));
        QCoreApplication::processEvents();
        QTRY_VERIFY(line->detailsCut());
        QVERIFY(line->detailsText().contains(longReason.trimmed()));
        QCOMPARE(line->height(), lineHeight);
        QCOMPARE(window->frameGeometry().height(), windowHeight);
        QVERIFY(line->findChild<QLabel *>("statusMore")->isVisible());
        m_app->surface().stop();
        emit m_app->surface().stoppedByFailure(
            Failure{"The desktop took back the permission to share the screen."});
        shoot("06-stopped");

        for (const auto &[look, name] : {std::pair{TrayIcon::Look::stopped, "tray-stopped"},
                                         std::pair{TrayIcon::Look::paused, "tray-paused"},
                                         std::pair{TrayIcon::Look::recording, "tray-recording"},
                                         std::pair{TrayIcon::Look::failing, "tray-failing"}})
            QVERIFY(TrayIcon::iconFor(look).pixmap(64, 64).save(m_artifacts + "/" + name + ".png"));
    }

    // Reviewing: the capture grows with the window, the review line, the
    // context menu and the full-size viewer.
    void scrubberReview() {
        m_fixture->bookmarkWorkingFolder();
        preferences().setValue(prefkeys::hasViewedTutorial, true);
        preferences().setValue(prefkeys::showGettingStarted, false);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (int i = 0; i < 6; ++i) {
            const QUrl file = writeDesktopShot(now - 60 + i * 10, QStringLiteral("Text Editor"));
            (void)m_fixture->store().saveScreenshot(
                file, MediaTime{now - 60 + i * 10, 1},
                RunningApplication{QStringLiteral("Text Editor")});
        }
        SearchView *window = m_scene->openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->showMaximized();
        settle();
        // Maximized, the window manager hangs the border off the screen.
        QVERIFY(screenArea().contains(window->geometry()));
        auto *slider = qobject_cast<SliderView *>(window->centralWidget());
        QVERIFY(slider != nullptr);
        slider->stepBack();
        QTRY_COMPARE(slider->screenshotArea()->state(), ScreenshotArea::State::loaded);
        QVERIFY(slider->captureInfoText().endsWith("Text Editor · 6 of 6"));
        // It grew past the old 800-point frame on a large window.
        if (m_screenSize.width() >= 1920)
            QVERIFY(slider->screenshotArea()->width() > 800);
        shoot("07-scrubber");

        QMenu *menu = slider->createContextMenu(slider);
        menu->popup(slider->screenshotArea()->mapToGlobal(QPoint(200, 150)));
        QTRY_VERIFY(menu->isVisible());
        shoot("08-context-menu");
        menu->hide();
        delete menu;

        ScreenshotViewer *viewer = slider->openFullSize();
        QVERIFY(viewer != nullptr);
        viewer->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        settle();
        verifyFits(viewer);
        shoot("09-full-size");
        viewer->zoomBy(2.0);
        shoot("10-full-size-zoomed");
        viewer->close();
    }

    void exportADayAndTheFinishedSheet() {
        m_fixture->bookmarkWorkingFolder();
        preferences().setValue(prefkeys::hasViewedTutorial, true);
        preferences().setValue(prefkeys::showGettingStarted, false);
        const QDate today = QDate::currentDate();
        for (int back : {0, 0, 2, 5, 5, 5, 9}) {
            const qint64 second = QDateTime(today.addDays(-back), QTime(10, 0)).toSecsSinceEpoch() +
                                  back * 7 + m_fixture->store().countSlices(std::nullopt);
            m_fixture->capture(second);
        }
        SearchView *window = m_scene->openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        m_scene->exportADay(window);
        ExportDayDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window->findChild<ExportDayDialog *>()) != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        settle();
        verifyFits(dialog);
        shoot("11-export-a-day");
        dialog->reject();

        // The finished sheet, then a desktop with no program for movies.
        NotificationCenter &center = NotificationCenter::defaultCenter();
        center.post(notifications::startingMovieCreation);
        center.post(notifications::progressMovieCreation, FrameProgress{120, 120});
        const QString movie = m_home.filePath("Videos/daily-kestrova_1781000000.mov");
        center.post(notifications::urlForMovieCreated, QUrl::fromLocalFile(movie));
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QTRY_VERIFY(sheets->progressSheet()->isVisible());
        settle();
        verifyFits(sheets->progressSheet());
        QVERIFY(sheets->progressView()->showInFolderButton()->isVisible());
        shoot("12-export-finished");
        // The same, for a desktop of several displays too wide for players.
        center.post(notifications::movieNote,
                    QStringLiteral("The captures show 7680 × 2160 pixels (all displays), more "
                                   "than video players open; the movie is 3840 × 1080."));
        settle();
        verifyFits(sheets->progressSheet());
        shoot("12-export-finished-all-displays");
        DesktopOpener::setHandlerForTesting(
            [](DesktopOpener::Action, const QUrl &) { return false; });
        sheets->progressView()->viewMovieButton()->click();
        QVERIFY(!sheets->progressView()->problemText().isEmpty());
        shoot("13-export-no-program");
        m_app->setIsExporting(false);

        window->setMode(ViewMode::settings);
        shoot("14-settings");
    }
};

int main(int argc, char **argv) {
    QSize size(1280, 720);
    const QList<QByteArray> parts = qgetenv("KESTROVA_TEST_SCREEN").split('x');
    if (parts.size() == 2)
        size = QSize(parts[0].toInt(), parts[1].toInt());
    XvfbServer::Options options;
    options.width = size.width();
    options.height = size.height();
    XvfbServer xvfb(options);
    if (xvfb.display().isEmpty()) {
        std::fputs("Xvfb did not start\n", stderr);
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    isolateUserFolders();
    QApplication application(argc, argv);
    TestScreens test(size);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens.moc"
