#include "LogRecorder.h"
#include "TestRecorder.h"
#include "app/TessalyApp.h"
#include "capture/Surface.h"
#include "export/ExportStop.h"
#include "foundation/Analytics.h"
#include "foundation/Bookmark.h"
#include "store/PersistenceController.h"

#include "BuildConfig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

using namespace kestrova;

using NotificationMaker = std::function<Notification()>;
Q_DECLARE_METATYPE(NotificationMaker)

namespace {

template <typename T> NotificationMaker make(const QString &name, T object) {
    return [name, object] {
        return Notification{name, std::any(object), describeValue(object)};
    };
}

NotificationMaker makeEmpty(const QString &name) {
    return [name] {
        return Notification{name, {}, QStringLiteral("nil")};
    };
}

// Every observable field of the application object, to show that a rejected
// notification changed nothing.
struct AppState {
    bool isExporting;
    bool isShowingErrorAlert;
    QString errorAlertTitle;
    QString errorAlertDetail;
    float exportProgress;
    qint64 exportIndex;
    qint64 exportTotalCount;
    std::optional<QUrl> exportedUrl;
    QDateTime exportDate;
    bool isOn;
    bool operator==(const AppState &) const = default;
};

AppState snapshot(TessalyApp &app) {
    return {app.isExporting(),      app.isShowingErrorAlert(), app.errorAlertTitle(),
            app.errorAlertDetail(), app.exportProgress(),      app.exportIndex(),
            app.exportTotalCount(), app.exportedUrl(),         app.exportDate(),
            app.surface().isOn()};
}

struct ExportCall {
    QDateTime day;
    QUrl folder;
};

} // namespace

class TestTessalyApp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The capture engine's ticks and the analytics counter use the
        // standard locations; keep them away from other tests' folders.
        QVERIFY(m_xdg.isValid());
        qputenv("XDG_CONFIG_HOME", m_xdg.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", m_xdg.filePath("data").toUtf8());
    }

    void init() {
        m_dir.emplace();
        m_preferences = std::make_unique<Preferences>(m_dir->filePath("config/Kestrova.conf"));
        auto opened = PersistenceController::open(m_dir->filePath("Tessaly.sqlite"));
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        m_exports.clear();
        m_pendingReviews.clear();
        m_buildVersion = QStringLiteral("1.0.0");
        makeApp();
    }

    void cleanup() {
        if (m_app) {
            Surface &surface = m_app->surface();
            surface.stop();
            QTRY_COMPARE_WITH_TIMEOUT(surface.ticksInFlight(), 0, 10000);
        }
        m_app.reset();
        m_recorder.reset();
        m_store.reset();
        m_preferences.reset();
        m_dir.reset();
    }

    void startsWithItsInitialFields() {
        QCOMPARE(&m_app->persistenceController(), m_store.get());
        QVERIFY(m_app->workingDirectoryBookmark().isEmpty());
        QVERIFY(m_app->showGettingStarted());
        QVERIFY(!m_app->hasViewedTutorial());
        QVERIFY(!m_app->isExporting());
        QVERIFY(!m_app->isShowingErrorAlert());
        QCOMPARE(m_app->errorAlertTitle(), QStringLiteral("Sorry something went wrong"));
        QCOMPARE(m_app->errorAlertDetail(),
                 QStringLiteral("Please email ") + QString::fromUtf8(build::supportEmail) +
                     QStringLiteral(" to let us know what we can do better."));
        QCOMPARE(m_app->exportProgress(), 0.0f);
        QCOMPARE(m_app->exportIndex(), 0);
        QCOMPARE(m_app->exportTotalCount(), 1);
        QCOMPARE(m_app->exportedUrl(), std::nullopt);
        QVERIFY(qAbs(m_app->exportDate().secsTo(QDateTime::currentDateTime())) < 60);
        QVERIFY(!m_app->surface().isOn());
        QCOMPARE(m_app->surface().screenshotFrequency(), 0.0);
    }

    void startupStep_data() {
        QTest::addColumn<bool>("viewedTutorial");
        QTest::addColumn<bool>("bookmarkStored");
        QTest::addColumn<double>("runningAtSeconds"); // 0: recording off
        QTest::addColumn<bool>("expectOn");
        QTest::addColumn<double>("expectFrequency");

        QTest::newRow("first launch") << false << false << 0.0 << false << 0.0;
        QTest::newRow("tutorial viewed, folder chosen") << true << true << 0.0 << true << 3.0;
        QTest::newRow("tutorial viewed, no folder") << true << false << 0.0 << false << 0.0;
        QTest::newRow("folder chosen, tutorial not viewed") << false << true << 0.0 << false << 0.0;
        QTest::newRow("already recording every 10 s") << true << true << 10.0 << true << 10.0;
    }

    void startupStep() {
        QFETCH(bool, viewedTutorial);
        QFETCH(bool, bookmarkStored);
        QFETCH(double, runningAtSeconds);
        QFETCH(bool, expectOn);
        QFETCH(double, expectFrequency);

        if (viewedTutorial)
            m_preferences->setValue(prefkeys::hasViewedTutorial, true);
        if (bookmarkStored)
            m_preferences->setValue(prefkeys::workingDirectoryBookmark, bookmarkOf(m_dir->path()));
        if (runningAtSeconds > 0)
            m_app->surface().start(runningAtSeconds);

        m_app->runStartupStep();

        QCOMPARE(m_app->surface().isOn(), expectOn);
        QCOMPARE(m_app->surface().screenshotFrequency(), expectFrequency);
        QVERIFY(Analytics::isInitialized());
        QCOMPARE(Analytics::projectToken(), QString::fromUtf8(build::analyticsToken));
    }

    void reviewPromptFromTheFourthAppearanceOncePerVersion() {
        test::LogRecorder log;
        QSignalSpy requests(m_app.get(), &TessalyApp::reviewRequested);
        for (int i = 1; i <= 3; ++i)
            m_app->runReviewPromptStep();
        QCOMPARE(m_pendingReviews.size(), 0u);
        QCOMPARE(log.lines(),
                 QStringList({"Process completed 1 time(s).", "Process completed 2 time(s).",
                              "Process completed 3 time(s)."}));

        m_app->runReviewPromptStep();
        QCOMPARE(m_pendingReviews.size(), 1u);
        // Nothing is asked or stored before the wait is over.
        QCOMPARE(requests.size(), 0);
        QVERIFY(!lastPromptedVersion().isValid());
        finishReviewWaits();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(lastPromptedVersion().toString(), QStringLiteral("1.0.0"));

        m_app->runReviewPromptStep();
        QCOMPARE(m_pendingReviews.size(), 0u);
        QCOMPARE(storedCount(), 5);

        // A new build asks once more, on its first appearance.
        m_buildVersion = QStringLiteral("1.1.0");
        makeApp();
        QSignalSpy newBuildRequests(m_app.get(), &TessalyApp::reviewRequested);
        m_app->runReviewPromptStep();
        finishReviewWaits();
        QCOMPARE(newBuildRequests.size(), 1);
        QCOMPARE(lastPromptedVersion().toString(), QStringLiteral("1.1.0"));
        QCOMPARE(storedCount(), 6);
        QVERIFY(log.contains("Process completed 6 time(s)."));
    }

    void twoQuickAppearancesBothAsk() {
        m_preferences->setValue(prefkeys::processCompletedCount, qint64(7));
        QSignalSpy requests(m_app.get(), &TessalyApp::reviewRequested);
        m_app->runReviewPromptStep();
        m_app->runReviewPromptStep();
        finishReviewWaits();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(storedCount(), 9);
    }

    void reviewWaitsTwoSecondsWithoutBlocking() {
        m_preferences->setValue(prefkeys::processCompletedCount, qint64(3));
        TessalyApp app(*m_recorder, TessalyApp::Options{});
        QSignalSpy requests(&app, &TessalyApp::reviewRequested);
        QElapsedTimer elapsed;
        elapsed.start();
        app.runReviewPromptStep();
        QVERIFY(elapsed.elapsed() < 1000); // returned at once
        QVERIFY(!lastPromptedVersion().isValid());
        QVERIFY(requests.wait(5000));
        QVERIFY(elapsed.elapsed() >= TessalyApp::reviewWaitMs - 50);
        QCOMPARE(lastPromptedVersion().toString(), QString::fromUtf8(build::version));
    }

    void handlersRejectObjectsOfTheWrongKind_data() {
        QTest::addColumn<NotificationMaker>("notification");
        QTest::addColumn<QString>("expectedLine");

        const QString url =
            QStringLiteral("Unable to convert notification object to url: notif -> ");
        const QString integers =
            QStringLiteral("Unable to convert notification object to int: notif -> ");
        const QDateTime day(QDate(2026, 12, 16), QTime(0, 0), Qt::UTC);
        QTest::newRow("export request without folder")
            << make(notifications::exportRequested, ExportRequest{day, std::nullopt})
            << url + "Notification {name = Export Requested; object = (2026-12-16 00:00:00 +0000, "
                     "nil)}";
        QTest::newRow("export request carrying text")
            << make(notifications::exportRequested, QStringLiteral("/tmp"))
            << url + "Notification {name = Export Requested; object = /tmp}";
        QTest::newRow("export request carrying nothing")
            << makeEmpty(notifications::exportRequested)
            << url + "Notification {name = Export Requested; object = nil}";
        QTest::newRow("progress carrying text")
            << make(notifications::progressMovieCreation, QStringLiteral("5 of 20"))
            << integers + "Notification {name = progress-movie-creation; object = 5 of 20}";
        QTest::newRow("progress carrying nothing")
            << makeEmpty(notifications::progressMovieCreation)
            << integers + "Notification {name = progress-movie-creation; object = nil}";
        QTest::newRow("movie created carrying text")
            << make(notifications::urlForMovieCreated, QStringLiteral("movie.mov"))
            << url + "Notification {name = url-for-movie-created; object = movie.mov}";
        QTest::newRow("movie created carrying nothing")
            << makeEmpty(notifications::urlForMovieCreated)
            << url + "Notification {name = url-for-movie-created; object = nil}";
    }

    void handlersRejectObjectsOfTheWrongKind() {
        QFETCH(NotificationMaker, notification);
        QFETCH(QString, expectedLine);

        const AppState before = snapshot(*m_app);
        test::LogRecorder log;
        NotificationCenter::defaultCenter().post(notification());
        QCOMPARE(log.lines(), QStringList{expectedLine});
        QVERIFY(snapshot(*m_app) == before);
        QVERIFY(m_exports.empty());
    }

    void exportRequestStartsTheExport() {
        const QDateTime day(QDate(2026, 3, 8), QTime(0, 0));
        const QUrl folder = QUrl::fromLocalFile(m_dir->path());
        QSignalSpy dateChanged(m_app.get(), &TessalyApp::exportDateChanged);
        NotificationCenter::defaultCenter().post(notifications::exportRequested,
                                                 ExportRequest{day, folder});
        QCOMPARE(m_app->exportDate(), day);
        QCOMPARE(dateChanged.size(), 1);
        QCOMPARE(m_exports.size(), 1u);
        QCOMPARE(m_exports[0].day, day);
        QCOMPARE(m_exports[0].folder, folder);
        // Never refused while another export is on screen.
        NotificationCenter::defaultCenter().post(notifications::startingMovieCreation);
        NotificationCenter::defaultCenter().post(notifications::exportRequested,
                                                 ExportRequest{day.addDays(1), folder});
        QCOMPARE(m_exports.size(), 2u);
        QCOMPARE(m_app->exportDate(), day.addDays(1));
    }

    void exportRunsThroughItsStatesAndTheDismissalResetsThem() {
        test::LogRecorder log;
        int stopRequests = 0;
        ScopedObserver stops(notifications::stopMovieExport,
                             [&](const Notification &) { ++stopRequests; });
        auto &center = NotificationCenter::defaultCenter();

        center.post(notifications::startingMovieCreation);
        QVERIFY(m_app->isExporting());
        QCOMPARE(log.lines(),
                 QStringList{"Output Recieved: Notification {name = starting-movie-creation; "
                             "object = nil}"});

        center.post(notifications::progressMovieCreation, FrameProgress{5, 20});
        QCOMPARE(m_app->exportProgress(), 0.25f);
        QCOMPARE(m_app->exportIndex(), 5);
        QCOMPARE(m_app->exportTotalCount(), 20);

        center.post(notifications::progressMovieCreation, FrameProgress{20, 20});
        const QUrl movie = QUrl::fromLocalFile(m_dir->filePath("daily-kestrova_1.mov"));
        center.post(notifications::urlForMovieCreated, movie);
        QCOMPARE(m_app->exportedUrl(), movie);
        QCOMPARE(m_app->exportProgress(), 1.0f);
        QVERIFY(m_app->isExporting()); // the finished sheet stays up
        QCOMPARE(stopRequests, 0);

        // The user closes the sheet although nothing runs any more.
        m_app->setIsExporting(false);
        QVERIFY(log.contains("Sheet is dismissed"));
        QCOMPARE(m_app->exportedUrl(), std::nullopt);
        QCOMPARE(m_app->exportProgress(), 0.0f);
        QCOMPARE(m_app->exportIndex(), 0);
        QCOMPARE(m_app->exportTotalCount(), 1);
        QCOMPARE(stopRequests, 1);
        QVERIFY(ExportStop::instance().isRequested());
        ExportStop::instance().clear();
        QVERIFY(!m_app->isShowingErrorAlert());
    }

    void imageFailureClosesTheSheetAndShowsTheAlert() {
        int stopRequests = 0;
        ScopedObserver stops(notifications::stopMovieExport,
                             [&](const Notification &) { ++stopRequests; });
        auto &center = NotificationCenter::defaultCenter();
        center.post(notifications::startingMovieCreation);
        center.post(notifications::progressMovieCreation, FrameProgress{2, 9});

        test::LogRecorder log;
        center.post(notifications::imageCreationFromUrlFailed);
        // The last line is the store's: the stop request reached it.
        QCOMPARE(log.lines(),
                 QStringList({"Image Creating from URL Failed -- handling notification",
                              "Sheet is dismissed", "Received a request to stop exporting."}));
        QVERIFY(!m_app->isExporting());
        QCOMPARE(stopRequests, 1);
        QCOMPARE(m_app->exportIndex(), 0);
        QCOMPARE(m_app->exportTotalCount(), 1);
        QVERIFY(m_app->isShowingErrorAlert());
        QCOMPARE(m_app->errorAlertTitle(), QStringLiteral("Unable to find image"));
        QCOMPARE(m_app->errorAlertDetail(), QStringLiteral("Make sure that "));

        // A later general failure keeps that detail and only retitles.
        m_app->setIsShowingErrorAlert(false);
        center.post(notifications::somethingWentWrong, Error{QStringLiteral("Disk full")});
        QVERIFY(m_app->isShowingErrorAlert());
        QCOMPARE(m_app->errorAlertTitle(), QStringLiteral("Disk full"));
        QCOMPARE(m_app->errorAlertDetail(), QStringLiteral("Make sure that "));
        // No sheet was up, so nothing was dismissed a second time.
        QCOMPARE(stopRequests, 1);
    }

    void generalFailure_data() {
        QTest::addColumn<NotificationMaker>("notification");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QStringList>("expectedLines");

        QTest::newRow("error") << make(notifications::somethingWentWrong,
                                       Error{QStringLiteral("The folder is read-only")})
                               << "The folder is read-only"
                               << QStringList{"Sheet is dismissed",
                                              "Received a request to stop exporting."};
        QTest::newRow("no error") << makeEmpty(notifications::somethingWentWrong)
                                  << "Sorry something went wrong"
                                  << QStringList{
                                         "Sheet is dismissed",
                                         "Received a request to stop exporting.",
                                         "Unable to find error associatied with notification"};
        QTest::newRow("text instead of an error")
            << make(notifications::somethingWentWrong, QStringLiteral("oops"))
            << "Sorry something went wrong"
            << QStringList{"Sheet is dismissed", "Received a request to stop exporting.",
                           "Unable to find error associatied with notification"};
    }

    void generalFailure() {
        QFETCH(NotificationMaker, notification);
        QFETCH(QString, expectedTitle);
        QFETCH(QStringList, expectedLines);

        NotificationCenter::defaultCenter().post(notifications::startingMovieCreation);
        // The alert is raised before the sheet goes away.
        QStringList order;
        connect(m_app.get(), &TessalyApp::isShowingErrorAlertChanged, this,
                [&] { order << "alert"; });
        connect(m_app.get(), &TessalyApp::isExportingChanged, this, [&] { order << "sheet"; });
        test::LogRecorder log;
        NotificationCenter::defaultCenter().post(notification());
        QCOMPARE(order, QStringList({"alert", "sheet"}));
        QVERIFY(m_app->isShowingErrorAlert());
        QVERIFY(!m_app->isExporting());
        QCOMPARE(m_app->errorAlertTitle(), expectedTitle);
        QCOMPARE(m_app->errorAlertDetail(),
                 QStringLiteral("Please email ") + QString::fromUtf8(build::supportEmail) +
                     QStringLiteral(" to let us know what we can do better."));
        QCOMPARE(log.lines(), expectedLines);
    }

    void updatedFolderLocation_data() {
        QTest::addColumn<double>("runningAtSeconds");
        QTest::addColumn<double>("expectFrequency");
        QTest::newRow("recording off") << 0.0 << 3.0;
        QTest::newRow("recording on every 10 s") << 10.0 << 10.0;
    }

    void updatedFolderLocation() {
        QFETCH(double, runningAtSeconds);
        QFETCH(double, expectFrequency);
        if (runningAtSeconds > 0)
            m_app->surface().start(runningAtSeconds);
        test::LogRecorder log;
        NotificationCenter::defaultCenter().post(notifications::updatedFolderLocation);
        QCOMPARE(log.startingWith("Screenshot storage url"),
                 QStringList{"Screenshot storage url, new value:nil"});
        QVERIFY(m_app->surface().isOn());
        QCOMPARE(m_app->surface().screenshotFrequency(), expectFrequency);
    }

    void alertDismissalOnlyHidesTheAlert() {
        NotificationCenter::defaultCenter().post(notifications::imageCreationFromUrlFailed);
        QVERIFY(m_app->isShowingErrorAlert());
        m_app->setIsShowingErrorAlert(false);
        QVERIFY(!m_app->isShowingErrorAlert());
        QCOMPARE(m_app->errorAlertTitle(), QStringLiteral("Unable to find image"));
    }

    void handlersStopWithTheApplicationObject() {
        m_app.reset();
        // Posting after the object is gone must reach nobody.
        NotificationCenter::defaultCenter().post(notifications::startingMovieCreation);
        NotificationCenter::defaultCenter().post(
            notifications::exportRequested,
            ExportRequest{QDateTime::currentDateTime(), QUrl::fromLocalFile("/tmp")});
        QVERIFY(m_exports.empty());
    }

private:
    void makeApp() {
        if (m_app) {
            m_app->surface().stop();
            QTRY_COMPARE_WITH_TIMEOUT(m_app->surface().ticksInFlight(), 0, 10000);
        }
        m_app.reset();
        TessalyApp::Options options;
        options.exporter = [this](PersistenceController &owner, const QDateTime &day,
                                  const QUrl &folder) {
            QCOMPARE(&owner, m_store.get());
            m_exports.push_back({day, folder});
        };
        options.buildVersion = m_buildVersion;
        options.reviewWait = [this](std::function<void()> then) {
            m_pendingReviews.push_back(std::move(then));
        };
        if (!m_recorder)
            m_recorder = makeTestRecorder(*m_store, *m_preferences);
        m_app = std::make_unique<TessalyApp>(*m_recorder, std::move(options));
    }

    void finishReviewWaits() {
        auto pending = std::move(m_pendingReviews);
        m_pendingReviews.clear();
        for (auto &then : pending)
            then();
    }

    QVariant lastPromptedVersion() const {
        return m_preferences->storedValue(prefkeys::lastVersionPromptedForReview);
    }

    qint64 storedCount() const {
        return m_preferences->storedValue(prefkeys::processCompletedCount).toLongLong();
    }

    static QByteArray bookmarkOf(const QString &path) {
        auto created = Bookmark::create(QUrl::fromLocalFile(path));
        return std::get<QByteArray>(created);
    }

    QTemporaryDir m_xdg;
    std::optional<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Recorder> m_recorder; // outlives the app
    std::unique_ptr<TessalyApp> m_app;
    std::vector<ExportCall> m_exports;
    std::vector<std::function<void()>> m_pendingReviews;
    QString m_buildVersion;
};

QTEST_GUILESS_MAIN(TestTessalyApp)
#include "tst_tessalyapp.moc"
