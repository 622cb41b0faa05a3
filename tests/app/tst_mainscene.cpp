#include "BuildConfig.h"
#include "LogRecorder.h"
#include "TestRecorder.h"
#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/TrayIcon.h"
#include "app/WindowSheets.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "foundation/Bookmark.h"
#include "store/PersistenceController.h"
#include "views/FolderPicker.h"
#include "views/GettingStartedView.h"
#include "views/MovieProgressView.h"
#include "views/SearchView.h"

#include <QAction>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace kestrova;

// The window group: which sheet or alert each window shows for the
// application object's state, and that each new window runs both
// appearance steps.
class TestMainScene : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The main view reads its preferences from the standard location.
        QVERIFY(m_xdg.isValid());
        qputenv("XDG_CONFIG_HOME", m_xdg.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", m_xdg.filePath("data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", m_xdg.filePath("runtime").toUtf8());
    }

    void init() {
        Preferences::standard().clear();
        auto opened = PersistenceController::open(m_xdg.filePath("Tessaly.sqlite"));
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        TessalyApp::Options options;
        options.buildVersion = QStringLiteral("2.0");
        options.reviewWait = [](std::function<void()> then) {
            then();
        };
        m_recorder = makeTestRecorder(*m_store, Preferences::standard());
        m_app = std::make_unique<TessalyApp>(*m_recorder, options);
        m_scene = std::make_unique<MainScene>(*m_app);
    }

    void cleanup() {
        m_app->surface().stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_app->surface().ticksInFlight(), 0, 10000);
        m_scene.reset();
        m_app.reset();
        m_recorder.reset();
        m_store.reset();
    }

    void firstLaunchShowsOnlyTheOnboardingSheet() {
        test::LogRecorder log;
        SearchView *window = m_scene->openWindow();
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QVERIFY(sheets != nullptr);
        QTRY_VERIFY(sheets->onboardingSheet()->isVisible());
        QVERIFY(!sheets->progressSheet()->isVisible());
        QVERIFY(!sheets->errorAlert()->isVisible());
        QCOMPARE(sheets->onboardingSheet()->windowModality(), Qt::WindowModal);
        QVERIFY(log.contains("Process completed 1 time(s)."));
        QVERIFY(!m_app->surface().isOn());

        // Escape does not dismiss it; only a chosen folder does.
        QTest::keyClick(sheets->onboardingSheet(), Qt::Key_Escape);
        QVERIFY(sheets->onboardingSheet()->isVisible());
        Preferences::standard().setValue(prefkeys::showGettingStarted, false);
        QTRY_VERIFY(!sheets->onboardingSheet()->isVisible());
    }

    void progressSheetFollowsTheExport() {
        Preferences::standard().setValue(prefkeys::showGettingStarted, false);
        SearchView *window = m_scene->openWindow();
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto &center = NotificationCenter::defaultCenter();

        center.post(notifications::startingMovieCreation);
        QTRY_VERIFY(sheets->progressSheet()->isVisible());
        QCOMPARE(sheets->progressSheet()->windowModality(), Qt::WindowModal);
        MovieProgressView *view = sheets->progressView();
        QCOMPARE(view->statusText(), QStringLiteral("Preparing canvas for export (~1 minute)"));
        QVERIFY(view->isIndeterminate());

        center.post(notifications::progressMovieCreation, FrameProgress{3, 4});
        QCOMPARE(view->statusText(), QStringLiteral("Index 3 of 4 exporting..."));
        QCOMPARE(view->progress(), 0.75f);
        // A note about the movie shows with the progress and stays with the result.
        const QString note = QStringLiteral("The movie is smaller than the captures.");
        center.post(notifications::movieNote, note);
        QCOMPARE(view->noteText(), note);
        center.post(notifications::urlForMovieCreated, QUrl::fromLocalFile("/m/movie.mov"));
        QCOMPARE(view->titleText(), QStringLiteral("Timelapse Created 🎉"));
        QCOMPARE(view->noteText(), note);
        QCOMPARE(sheets->progressSheet()->windowTitle(), QStringLiteral("Timelapse Created 🎉"));

        // The close button dismisses the sheet: values reset, stop posted.
        int stops = 0;
        ScopedObserver observer(notifications::stopMovieExport,
                                [&](const Notification &) { ++stops; });
        test::LogRecorder log;
        QTest::mouseClick(view->findChild<QPushButton *>("close"), Qt::LeftButton);
        QTRY_VERIFY(!sheets->progressSheet()->isVisible());
        QVERIFY(!m_app->isExporting());
        QCOMPARE(stops, 1);
        QCOMPARE(log.lines().mid(0, 3), QStringList({"TODO cancel export!!", "Sheet is dismissed",
                                                     "Received a request to stop exporting."}));
        QCOMPARE(view->statusText(), QStringLiteral("Preparing canvas for export (~1 minute)"));
        QCOMPARE(view->titleText(), QStringLiteral("Creating Timelapse"));
        QVERIFY(view->noteText().isEmpty());

        // Escape (or the window manager) dismisses it the same way.
        center.post(notifications::startingMovieCreation);
        QTRY_VERIFY(sheets->progressSheet()->isVisible());
        QTest::keyClick(sheets->progressSheet(), Qt::Key_Escape);
        QTRY_VERIFY(!sheets->progressSheet()->isVisible());
        QCOMPARE(stops, 2);
    }

    void failureSwapsTheSheetForTheAlert() {
        Preferences::standard().setValue(prefkeys::showGettingStarted, false);
        SearchView *window = m_scene->openWindow();
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto &center = NotificationCenter::defaultCenter();
        center.post(notifications::startingMovieCreation);
        QTRY_VERIFY(sheets->progressSheet()->isVisible());

        center.post(notifications::somethingWentWrong, Error{QStringLiteral("No space left")});
        QTRY_VERIFY(sheets->errorAlert()->isVisible());
        QVERIFY(!sheets->progressSheet()->isVisible());
        QCOMPARE(sheets->errorAlert()->text(), QStringLiteral("No space left"));
        QVERIFY(sheets->errorAlert()->informativeText().startsWith("Please email "));

        sheets->errorAlert()->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!m_app->isShowingErrorAlert());
        QVERIFY(!sheets->errorAlert()->isVisible());
    }

    void newWindowRunsBothStepsAgain() {
        preferences().setValue(prefkeys::hasViewedTutorial, true);
        preferences().setValue(prefkeys::showGettingStarted, false);
        preferences().setValue(
            prefkeys::workingDirectoryBookmark,
            std::get<QByteArray>(Bookmark::create(QUrl::fromLocalFile(m_xdg.path()))));
        preferences().setValue(prefkeys::processCompletedCount, qint64(2));

        QSignalSpy requests(m_app.get(), &TessalyApp::reviewRequested);
        test::LogRecorder log;
        SearchView *first = m_scene->openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(first));
        QVERIFY(m_app->surface().isOn());
        QCOMPARE(m_app->surface().screenshotFrequency(), 3.0);
        QCOMPARE(requests.size(), 0);

        auto *newWindow = first->findChild<QAction *>("newWindowAction");
        QVERIFY(newWindow != nullptr);
        QCOMPARE(newWindow->shortcut(), QKeySequence(QKeySequence::New));
        QCOMPARE(first->findChild<QAction *>("quitAction")->shortcut(),
                 QKeySequence(QKeySequence::Quit));
        newWindow->trigger();
        QTRY_COMPARE(m_scene->windows().size(), 2);
        QVERIFY(QTest::qWaitForWindowExposed(m_scene->windows().last()));
        QVERIFY(log.contains("Process completed 4 time(s)."));
        // The fourth appearance asks for a review: our feedback invitation.
        QCOMPARE(requests.size(), 1);
        QTRY_VERIFY(QApplication::topLevelWidgets().end() !=
                    std::find_if(QApplication::topLevelWidgets().begin(),
                                 QApplication::topLevelWidgets().end(), [](QWidget *w) {
                                     return w->objectName() == "feedbackInvitation" &&
                                            w->isVisible();
                                 }));

        // Closing a window leaves the others; its sheets go with it.
        m_scene->windows().first()->close();
        QTRY_COMPARE(m_scene->windows().size(), 1);
    }

    // Another start of the app asks for a window: one comes back even when
    // every window was closed. The start's activation token only means
    // something to a Wayland window; elsewhere it must not linger for the
    // programs the app starts later.
    void anotherStartBringsAWindowBack() {
        QVERIFY(m_scene->windows().isEmpty());
        qunsetenv("XDG_ACTIVATION_TOKEN");
        m_scene->raiseWindowFor(QStringLiteral("kestrova-start-token"));
        QCOMPARE(m_scene->windows().size(), 1);
        QVERIFY(QTest::qWaitForWindowExposed(m_scene->windows().first()));
        QVERIFY(!QGuiApplication::platformName().startsWith(QLatin1String("wayland")));
        QVERIFY(!qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
    }

    void quittingClosesWindowsWithSheetsOpen() {
        SearchView *window = m_scene->openWindow();
        WindowSheets *sheets = m_scene->sheetsOf(window);
        QTRY_VERIFY(sheets->onboardingSheet()->isVisible());
        NotificationCenter::defaultCenter().post(notifications::startingMovieCreation);
        QTRY_VERIFY(sheets->progressSheet()->isVisible());

        int stops = 0;
        ScopedObserver observer(notifications::stopMovieExport,
                                [&](const Notification &) { ++stops; });
        QApplication::closeAllWindows();
        QTRY_VERIFY(m_scene->windows().isEmpty());
        // The progress sheet went away, so the export was asked to stop.
        QVERIFY(!m_app->isExporting());
        QCOMPARE(stops, 1);
    }

    void trayTogglesRecordingAndFollowsIt() {
        QTemporaryDir work;
        auto bookmark = Bookmark::create(QUrl::fromLocalFile(work.path()));
        preferences().setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
        TrayIcon tray(m_app->surface(), m_app->recordingStatus(), *m_scene);
        QCOMPARE(tray.look(), TrayIcon::Look::stopped);
        QAction *toggle = tray.toggleRecordingAction();
        QCOMPARE(toggle->text(), QStringLiteral("Start Recording"));
        toggle->trigger();
        QVERIFY(m_app->surface().isOn());
        QCOMPARE(m_app->surface().screenshotFrequency(), 3.0);
        QCOMPARE(toggle->text(), QStringLiteral("Pause Recording"));
        QVERIFY(tray.toolTip().startsWith("Kestrova: Recording every 3 seconds"));
        QCOMPARE(tray.look(), TrayIcon::Look::recording);

        // Recording switched off elsewhere (the window's switch) shows too.
        // Paused for a while looks and reads otherwise than off.
        m_app->surface().gate().pauseUntil(QDateTime::currentSecsSinceEpoch() + 600);
        QTRY_COMPARE(tray.look(), TrayIcon::Look::paused);
        QVERIFY2(tray.toolTip().startsWith("Kestrova: Paused until"), qPrintable(tray.toolTip()));
        QCOMPARE(toggle->text(), QStringLiteral("Resume Recording"));
        QVERIFY(TrayIcon::iconFor(TrayIcon::Look::paused).pixmap(64).toImage() !=
                TrayIcon::iconFor(TrayIcon::Look::stopped).pixmap(64).toImage());
        m_app->surface().gate().resume();

        m_app->surface().stop();
        QCOMPARE(toggle->text(), QStringLiteral("Start Recording"));
        QVERIFY2(tray.toolTip().startsWith("Kestrova: Not recording"), qPrintable(tray.toolTip()));
        QCOMPARE(tray.look(), TrayIcon::Look::stopped);
    }

    // Before any folder is chosen, the tray's Start asks for one over the
    // window and starts only with it; cancelled, the switch, tray and status
    // still all say recording is off.
    void trayStartAsksForAFolderFirst() {
        QTemporaryDir work;
        QString answer;
        FolderPicker::setChooserForTesting([&](QWidget *, const QString &) {
            return answer.isEmpty() ? std::optional<QUrl>() : QUrl::fromLocalFile(answer);
        });
        const auto restore = qScopeGuard([] { FolderPicker::setChooserForTesting({}); });
        TrayIcon tray(m_app->surface(), m_app->recordingStatus(), *m_scene);
        QAction *toggle = tray.toggleRecordingAction();
        toggle->trigger(); // cancelled
        QVERIFY(!m_app->surface().isOn());
        QCOMPARE(toggle->text(), QStringLiteral("Start Recording"));
        QVERIFY(!m_scene->windows().isEmpty());
        QCOMPARE(m_scene->windows().constFirst()->recordingSwitch()->property("symbol").toString(),
                 QStringLiteral("play.fill"));
        QVERIFY(m_app->recordingStatus().headline().startsWith("Not recording"));

        answer = work.path();
        toggle->trigger();
        QVERIFY(m_app->surface().isOn());
        QCOMPARE(toggle->text(), QStringLiteral("Pause Recording"));
        QCOMPARE(m_scene->windows().constFirst()->recordingSwitch()->property("symbol").toString(),
                 QStringLiteral("pause.fill"));
    }

    // The keyboard reaches recording, a pause and help without the tray.
    void recordingAndHelpMenus() {
        QTemporaryDir work;
        auto bookmark = Bookmark::create(QUrl::fromLocalFile(work.path()));
        preferences().setValue(prefkeys::workingDirectoryBookmark, std::get<QByteArray>(bookmark));
        SearchView *window = m_scene->openWindow();
        auto *toggle = window->findChild<QAction *>("toggleRecordingAction");
        QVERIFY(toggle);
        QCOMPARE(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
        // The window's first appearance may have started recording already.
        const bool wasOn = m_app->surface().isOn();
        toggle->trigger();
        QCOMPARE(m_app->surface().isOn(), !wasOn);
        toggle->trigger();
        QCOMPARE(m_app->surface().isOn(), wasOn);

        const qint64 now = QDateTime::currentSecsSinceEpoch();
        window->findChild<QAction *>("pauseAWhileAction")->trigger();
        const std::optional<qint64> until = m_app->surface().gate().pausedUntil();
        QVERIFY(until && *until >= now + 15 * 60 && *until <= now + 15 * 60 + 5);
        window->findChild<QAction *>("resumeAction")->trigger();
        QVERIFY(!m_app->surface().gate().pausedUntil());

        const QString about = m_scene->aboutText();
        for (const QString &part :
             {QString::fromUtf8(build::version), QDir(work.path()).filePath("Kestrova"),
              m_store->storePath(), QStringLiteral("Licence")})
            QVERIFY2(about.contains(part), qPrintable(about));
        QVERIFY(window->findChild<QAction *>("helpAction"));
        QVERIFY(QFileInfo::exists(MainScene::guidePath()));
    }

private:
    static Preferences &preferences() { return Preferences::standard(); }

    QTemporaryDir m_xdg;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Recorder> m_recorder; // outlives the app
    std::unique_ptr<TessalyApp> m_app;
    std::unique_ptr<MainScene> m_scene;
};

QTEST_MAIN(TestMainScene)
#include "tst_mainscene.moc"
