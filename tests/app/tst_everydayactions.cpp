#include "tests/capture/CaptureTestSupport.h"
#include "tests/views/ViewsFixture.h"

#include "TestRecorder.h"
#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/TrayIcon.h"
#include "app/WindowSheets.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "export/ExportTimelapse.h"
#include "foundation/AutostartEntry.h"
#include "views/AutostartCheckBox.h"
#include "views/DesktopOpener.h"
#include "views/ExportDayDialog.h"
#include "views/FolderPicker.h"
#include "views/RecordingStatusLine.h"
#include "views/SearchView.h"

#include <QAction>
#include <QDir>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cerrno>
#include <cstring>

using namespace kestrova;
using namespace kestrova::test;

// The window's everyday actions with the real store, the real export and the
// application object: the recording status line and the tray, the File menu
// (choose and open the capture folder, export any day), and starting at login.
class TestEverydayActions : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<Recorder> m_recorder; // outlives the app
    std::unique_ptr<TessalyApp> m_app;
    std::unique_ptr<MainScene> m_scene;
    QTemporaryDir m_elsewhere;

    static Preferences &preferences() { return Preferences::standard(); }
    SearchView *openWindow() {
        SearchView *window = m_scene->openWindow();
        if (!QTest::qWaitForWindowExposed(window))
            qWarning("the window was not exposed");
        return window;
    }
    static RecordingStatusLine *statusLine(SearchView *window) {
        return window->findChild<RecordingStatusLine *>();
    }
    static QAction *action(SearchView *window, const char *name) {
        return window->menuBar()->findChild<QAction *>(QString::fromLatin1(name));
    }
    static QMessageBox *message(SearchView *window) {
        for (QMessageBox *box : window->findChildren<QMessageBox *>("actionMessage")) {
            if (box->isVisible())
                return box;
        }
        return nullptr;
    }
    static TickOutcome outcome(TickOutcome::Kind kind, const QString &message = {},
                               const QString &detail = {}) {
        TickOutcome made;
        made.kind = kind;
        made.failure = Failure{message, detail};
        made.second = QDateTime::currentSecsSinceEpoch();
        return made;
    }

private slots:
    void initTestCase() { isolateUserFolders(); }

    void init() {
        preferences().clear();
        m_fixture = std::make_unique<StoreFixture>();
        QVERIFY(m_fixture->isValid());
        TessalyApp::Options options;
        options.buildVersion = QStringLiteral("2.0");
        options.reviewWait = [](std::function<void()>) {
        };
        options.exporter = [](PersistenceController &owner, const QDateTime &day,
                              const QUrl &folder) {
            exportTimelapse(owner, day, folder);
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
        Clock::setSourceForTesting({});
        m_scene.reset();
        m_app.reset();
        m_recorder.reset();
        m_fixture.reset();
    }

    // The welcome sheet closed without a folder: the line says nothing can be
    // recorded and offers the fix; the fix chooses the folder and recording
    // starts. Every later state shows in the line and in the tray.
    void statusLineShowsEachStateWithItsFix() {
        SearchView *window = openWindow();
        TrayIcon tray(m_app->surface(), m_app->recordingStatus(), *m_scene);
        RecordingStatusLine *line = statusLine(window);
        QVERIFY(line != nullptr);
        QVERIFY(line->isVisible());
        QCOMPARE(line->headlineText(),
                 QStringLiteral("Not recording: no capture folder is chosen"));
        QVERIFY(line->fixButton()->isVisible());
        QCOMPARE(line->fixButton()->text(), QStringLiteral("Choose Folder…"));
        QCOMPARE(tray.look(), TrayIcon::Look::failing);

        // Without a folder the switch asks for one first; cancelled, nothing
        // starts and the switch, the line and the tray still agree.
        int asked = 0;
        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) {
            ++asked;
            return std::optional<QUrl>();
        });
        window->recordingSwitch()->click();
        QCOMPARE(asked, 1);
        QVERIFY(!m_app->surface().isOn());
        QCOMPARE(window->recordingSwitch()->property("symbol").toString(),
                 QStringLiteral("play.fill"));
        QCOMPARE(line->headlineText(),
                 QStringLiteral("Not recording: no capture folder is chosen"));
        QCOMPARE(line->indicatorColor(),
                 RecordingStatusLine::colorFor(RecordingStatus::State::failing));
        QCOMPARE(tray.look(), TrayIcon::Look::failing);

        const QString folder = m_fixture->workingFolder();
        FolderPicker::setChooserForTesting(
            [&](QWidget *, const QString &) { return QUrl::fromLocalFile(folder); });
        QTest::mouseClick(line->fixButton(), Qt::LeftButton);
        QVERIFY(
            !preferences().storedValue(prefkeys::workingDirectoryBookmark).toByteArray().isEmpty());
        QCOMPARE(preferences().storedValue(prefkeys::showGettingStarted).toBool(), false);
        QCOMPARE(line->headlineText(), QStringLiteral("Recording every 3 seconds"));
        // Taking the folder started recording by itself; the line says so.
        const QString started = QStringLiteral("Recording started — captures go to ") +
                                QDir(folder).filePath(QStringLiteral("Kestrova"));
        QVERIFY2(line->toolTipText().contains(started), qPrintable(line->toolTipText()));
        QVERIFY(!line->fixButton()->isVisible());
        QCOMPARE(tray.look(), TrayIcon::Look::recording);

        Surface &surface = m_app->surface();
        struct Case {
            TickOutcome outcome;
            QString headline;
            bool fixShown;
            TrayIcon::Look look;
        };
        const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
        const QList<Case> cases{
            {outcome(TickOutcome::Kind::failed, "The screenshot could not be written.", noSpace),
             QStringLiteral("Not recording: the disk is full"), true, TrayIcon::Look::failing},
            {outcome(TickOutcome::Kind::saved), QStringLiteral("Recording every 3 seconds"), false,
             TrayIcon::Look::recording},
            {outcome(TickOutcome::Kind::failed, "The screen could not be captured.", "no display"),
             QStringLiteral("Not recording: no screen can be captured"), false,
             TrayIcon::Look::failing},
            {outcome(TickOutcome::Kind::skipped, "the screen is locked"),
             QStringLiteral("Paused: the screen is locked"), false, TrayIcon::Look::paused},
        };
        for (const Case &c : cases) {
            emit surface.tickOutcome(c.outcome);
            QCOMPARE(line->headlineText(), c.headline);
            QCOMPARE(line->fixButton()->isVisible(), c.fixShown);
            QCOMPARE(tray.look(), c.look);
            QVERIFY(tray.toolTip().startsWith(QStringLiteral("Kestrova: ") + c.headline));
            QCOMPARE(tray.statusAction()->text(), c.headline);
        }
        // Stopped by the desktop: red, whoever looks.
        surface.stop();
        emit surface.stoppedByFailure(Failure{"The desktop took back the permission."});
        QCOMPARE(line->headlineText(),
                 QStringLiteral("Recording stopped: The desktop took back the permission."));
        QCOMPARE(tray.look(), TrayIcon::Look::failing);
    }

    // "Choose Capture Folder…" applies the first-run chooser's checks.
    void chooseCaptureFolderChecksTheFolder() {
        SearchView *window = openWindow();
        const QString readOnly = m_elsewhere.filePath("readonly");
        QVERIFY(QDir().mkpath(readOnly));
        UnwritableFolder unwritable(readOnly);
        QVERIFY(unwritable.isReady());
        FolderPicker::setChooserForTesting(
            [&](QWidget *, const QString &) { return QUrl::fromLocalFile(readOnly); });
        action(window, "chooseCaptureFolderAction")->trigger();
        QTRY_VERIFY(message(window) != nullptr);
        QVERIFY(message(window)->text().contains("is read-only"));
        QVERIFY(message(window)->text().endsWith("Pick another folder."));
        QVERIFY(preferences().storedValue(prefkeys::workingDirectoryBookmark).isNull());
        message(window)->accept();

        // Cancelled: nothing said, nothing stored.
        FolderPicker::setChooserForTesting([](QWidget *, const QString &) { return std::nullopt; });
        action(window, "chooseCaptureFolderAction")->trigger();
        QVERIFY(message(window) == nullptr);

        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) {
            return QUrl::fromLocalFile(m_fixture->workingFolder());
        });
        action(window, "chooseCaptureFolderAction")->trigger();
        QVERIFY(!preferences().storedValue(prefkeys::workingDirectoryBookmark).isNull());
        QVERIFY(m_app->surface().isOn());
    }

    void openCaptureFolderSaysWhenItCannot() {
        SearchView *window = openWindow();
        QList<QUrl> opened;
        bool programFound = true;
        DesktopOpener::setHandlerForTesting([&](DesktopOpener::Action what, const QUrl &url) {
            if (what == DesktopOpener::Action::open)
                opened << url;
            return programFound;
        });
        action(window, "openCaptureFolderAction")->trigger();
        QTRY_VERIFY(message(window) != nullptr);
        QVERIFY(message(window)->text().startsWith("No capture folder is chosen yet."));
        message(window)->accept();
        QVERIFY(opened.isEmpty());

        m_fixture->bookmarkWorkingFolder();
        action(window, "openCaptureFolderAction")->trigger();
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(m_fixture->captureFolder())});
        QVERIFY(message(window) == nullptr);

        programFound = false;
        action(window, "openCaptureFolderAction")->trigger();
        QTRY_VERIFY(message(window) != nullptr);
        QCOMPARE(message(window)->text(), QStringLiteral("No program could open the folder “%1”.")
                                              .arg(m_fixture->captureFolder()));
    }

    // The calendar marks every day with captures with its count, and a past
    // day goes through the same request, export and progress sheet as the
    // day list's, into a real movie.
    void exportADayExportsAPastDay() {
        fixClock(localSeconds(2026, 12, 17, 15, 0));
        m_fixture->bookmarkWorkingFolder();
        for (int i = 0; i < 3; ++i)
            m_fixture->capture(localSeconds(2026, 12, 3, 9, 0, i * 3), {320, 180});
        for (int i = 0; i < 2; ++i)
            m_fixture->capture(localSeconds(2026, 11, 30, 23, 59, 50 + i * 3), {320, 180});
        m_fixture->capture(localSeconds(2026, 12, 17, 8, 0), {320, 180});
        m_fixture->capture(localSeconds(2026, 12, 1, 0, 0, 1), {320, 180});

        SearchView *window = openWindow();
        action(window, "exportADayAction")->trigger();
        ExportDayDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window->findChild<ExportDayDialog *>()) != nullptr);
        QTRY_VERIFY(dialog->isVisible());
        const std::map<QDate, qint64> expected{{QDate(2026, 11, 30), 2},
                                               {QDate(2026, 12, 1), 1},
                                               {QDate(2026, 12, 3), 3},
                                               {QDate(2026, 12, 17), 1}};
        QCOMPARE(dialog->calendar()->counts(), expected);
        // It opens on the newest day with captures.
        QCOMPARE(dialog->calendar()->selectedDate(), QDate(2026, 12, 17));
        QCOMPARE(dialog->summaryText(),
                 QStringLiteral("1 capture on Thursday, December 17, 2026."));

        dialog->selectDay(QDate(2026, 12, 2));
        QCOMPARE(dialog->summaryText(),
                 QStringLiteral("No captures on Wednesday, December 2, 2026."));
        QVERIFY(!dialog->exportButton()->isEnabled());

        dialog->selectDay(QDate(2026, 12, 3));
        QCOMPARE(dialog->summaryText(),
                 QStringLiteral("3 captures on Thursday, December 3, 2026."));
        QVERIFY(dialog->exportButton()->isEnabled());
        const QString movies = m_elsewhere.filePath("movies");
        QVERIFY(QDir().mkpath(movies));
        FolderPicker::setChooserForTesting(
            [&](QWidget *, const QString &) { return QUrl::fromLocalFile(movies); });
        QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QTRY_VERIFY_WITH_TIMEOUT(sheets->progressSheet()->isVisible(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_app->exportedUrl().has_value(), 120000);
        QCOMPARE(m_app->exportDate(), QDateTime(QDate(2026, 12, 3), QTime(0, 0)));
        QCOMPARE(m_app->exportTotalCount(), 3);
        const QString movie = m_app->exportedUrl()->toLocalFile();
        QVERIFY(movie.startsWith(movies + "/daily-kestrova_"));
        QVERIFY(QFileInfo(movie).size() > 0);
        QVERIFY(!m_app->isShowingErrorAlert());
    }

    void startAtLoginWritesAndRemovesTheEntry() {
        const QString executable = QStringLiteral("/opt/My Apps/kest$rova");
        AutostartCheckBox::setExecutableForTesting(executable);
        preferences().setValue(prefkeys::hasViewedTutorial, true);
        SearchView *window = openWindow();
        window->setMode(ViewMode::settings);
        auto *box = window->findChild<AutostartCheckBox *>();
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QStringLiteral("Start Kestrova when I log in"));
        QVERIFY(!box->isChecked());
        const QString entry = AutostartEntry::filePath();
        QVERIFY(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));
        QVERIFY(!QFile::exists(entry));

        box->click();
        QVERIFY(QFile::exists(entry));
        QCOMPARE(QFile(entry).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\nExec=\"/opt/My Apps/kest\\\\$rova\"\n"));
        QProcess validate;
        validate.start("desktop-file-validate", {entry});
        QVERIFY(validate.waitForFinished(20000));
        QCOMPARE(validate.readAll(), QByteArray());
        QCOMPARE(validate.exitCode(), 0);

        // A new settings view reads the entry back.
        window->setMode(ViewMode::alltime);
        window->setMode(ViewMode::settings);
        box = window->findChild<AutostartCheckBox *>();
        QVERIFY(box->isChecked());
        box->click();
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!AutostartEntry::isEnabled());
        AutostartCheckBox::setExecutableForTesting({});
    }
};

QTEST_MAIN(TestEverydayActions)
#include "tst_everydayactions.moc"
