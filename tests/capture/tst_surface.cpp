#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"
#include "LogRecorder.h"

#include "capture/CaptureOwner.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace kestrova::test;

namespace {
// A connection of its own, as another process would hold the index.
struct OtherConnection {
    explicit OtherConnection(const QString &path) {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        db.reset(raw);
    }
    int exec(const char *sql) { return sqlite::execute(db.get(), sql); }
    sqlite::DatabaseHandle db;
};
} // namespace

class TestSurface : public CaptureWorkspace {
    Q_OBJECT
private:
    std::shared_ptr<FakeCaptureSource> m_source;

    std::unique_ptr<Surface> makeSurface(ScreenshotGrabber::Clock clock = {}) {
        SurfaceDependencies dependencies;
        dependencies.captureSource = m_source;
        dependencies.focusedApplication = std::make_shared<FixedFocusedApplication>("Editor");
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        dependencies.clock = std::move(clock);
        return std::make_unique<Surface>(dependencies);
    }
    static int ticksStarted(const LogRecorder &log) {
        return int(log.startingWith(QStringLiteral("Starting screenshot capture: ")).size());
    }
    // Lets every tick that started finish before the store goes away.
    static bool drained(Surface &surface) {
        return QTest::qWaitFor([&] { return surface.ticksInFlight() == 0; }, 10000);
    }

private slots:
    void init() {
        QVERIFY(prepareWorkspace({.store = true}));
        m_source = std::make_shared<FakeCaptureSource>();
    }
    void cleanup() {
        // A test that failed half-way may leave held ticks behind; they
        // must finish before the store they write to goes.
        m_source->release();
        QVERIFY(Surface::waitForTickThreads(10000));
        m_store.reset();
        QCOMPARE(FolderAccess::openCount(), 0);
    }

    void stopOnFreshEngineOnlyLogs() {
        auto surface = makeSurface();
        QSignalSpy onChanges(surface.get(), &Surface::isOnChanged);
        LogRecorder log;
        QVERIFY(!surface->isOn());
        QCOMPARE(surface->screenshotFrequency(), 0.0);
        surface->stop();
        QCOMPARE(log.lines(), QStringList{"Stopping tessaly."});
        QVERIFY(!surface->isOn());
        QCOMPARE(onChanges.count(), 0);
    }

    // A second start warns, swaps the interval and leaves one timer running:
    // never more ticks than one timer of the newest interval can fire.
    void restartKeepsExactlyOneTimer() {
        auto surface = makeSurface();
        QSignalSpy onChanges(surface.get(), &Surface::isOnChanged);
        QSignalSpy frequencyChanges(surface.get(), &Surface::screenshotFrequencyChanged);
        LogRecorder log;
        surface->start(0.05);
        surface->start(0.05);
        surface->start(0.1);
        QCOMPARE(log.lines(), (QStringList{"Starting Tessaly", "Starting Tessaly",
                                           "Warning: We expect surface not to be started yet",
                                           "Starting Tessaly",
                                           "Warning: We expect surface not to be started yet"}));
        QVERIFY(surface->isOn());
        QCOMPARE(surface->screenshotFrequency(), 0.1);
        QCOMPARE(onChanges.count(), 1);
        QCOMPARE(frequencyChanges.count(), 2);

        QElapsedTimer window;
        window.start();
        QTRY_VERIFY_WITH_TIMEOUT(ticksStarted(log) >= 5, 10000);
        const int started = ticksStarted(log);
        QVERIFY2(
            started <= window.elapsed() / 100 + 1,
            qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(started).arg(window.elapsed())));
        surface->stop();
        QVERIFY(drained(*surface));
    }

    // Without a folder every tick fails on its own and recording stays on.
    void emptyBookmarkFailsEachTickAndKeepsRecording() {
        auto surface = makeSurface();
        LogRecorder log;
        surface->start(0.05);
        const QString failure =
            QStringLiteral("Unable to perform the requests: bookmarkedFolderAccessFailed.");
        QTRY_VERIFY_WITH_TIMEOUT(log.count(failure) >= 2, 10000);
        QVERIFY(surface->isOn());
        surface->stop();
        QVERIFY(drained(*surface));
        QCOMPARE(m_store->countSlices(std::nullopt), 0);
        QCOMPARE(log.startingWith(QStringLiteral("Error resolving bookmark: ")).size(),
                 log.count(failure));
    }

    void noDisplayTickLogsNoUrl() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_source->noImage = true;
        auto surface = makeSurface();
        LogRecorder log;
        surface->start(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("No url created for screenshot")),
                                 10000);
        surface->stop();
        QVERIFY(drained(*surface));
        QCOMPARE(m_store->countSlices(std::nullopt), 0);
    }

    // stop() while ticks are in the middle of their grab: each still
    // writes and is saved, on worker threads; no tick starts after stop().
    // All fall in the same second; none replaces another's file. A busy
    // machine may let more than two firings reach their grab between two
    // looks, so the test asks for at least two.
    void stopLetsTicksInFlightFinish() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto surface = makeSurface([] { return qint64(1700000000); });
        QSignalSpy inserted(m_store.get(), &PersistenceController::slicesInserted);
        LogRecorder log;
        m_source->hold();
        surface->start(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(m_source->grabsWaiting() >= 2, 10000);
        surface->stop();
        // A firing from just before stop() may still be on its way to a tick
        // thread; once there it logs its start and waits in the held grab.
        QTRY_COMPARE_WITH_TIMEOUT(ticksStarted(log), surface->ticksInFlight(), 10000);
        const int startedBeforeStop = ticksStarted(log);
        m_source->release();

        QVERIFY(drained(*surface));
        QCOMPARE(m_store->countSlices(std::nullopt), startedBeforeStop);
        QCOMPARE(inserted.count(), startedBeforeStop);
        const std::vector<Slice> slices =
            m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst);
        QStringList expectedFiles;
        for (int sequence = 1; sequence <= startedBeforeStop; ++sequence)
            expectedFiles.append(QStringLiteral("1700000000_screen_%1.jpg").arg(sequence));
        QStringList savedFiles;
        for (const Slice &slice : slices) {
            savedFiles.append(slice.screenshotUrl()->fileName());
            QCOMPARE(slice.timestamp, qint64(1700000000));
            QCOMPARE(slice.metadata->activeApplication, QStringLiteral("Editor"));
        }
        savedFiles.sort();
        QCOMPARE(savedFiles, expectedFiles);
        QCOMPARE(entries(m_folder + QStringLiteral("/Kestrova")), expectedFiles);
        for (QThread *thread : m_source->listingThreads()) {
            QVERIFY(thread != QThread::currentThread());
            QVERIFY(thread->objectName() != QStringLiteral("Surface Queue"));
        }
        // A timer still running every 50 ms would start several ticks here.
        QTest::qWait(300);
        QCOMPARE(ticksStarted(log), startedBeforeStop);
    }

    // A machine too busy to keep up: ticks beyond the pool wait as one,
    // instead of piling up and replaying the same moment later.
    void firingsMergeWhileEveryTickThreadIsBusy() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto surface = makeSurface();
        const int threads = Surface::maxConcurrentTicks();
        m_source->hold();
        surface->start(0.01);
        QTRY_VERIFY_WITH_TIMEOUT(m_source->grabsWaiting() == threads, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(surface->ticksInFlight(), threads + 1, 10000);
        QVERIFY(!QTest::qWaitFor([&] { return surface->ticksInFlight() > threads + 1; }, 300));
        surface->stop();
        m_source->release();
        QVERIFY(drained(*surface));
        QCOMPARE(m_store->countSlices(std::nullopt), threads + 1);
    }

    // Every tick says how it ended, on the main thread, before tickFinished:
    // saved with its file, or failed with a sentence that says what to fix.
    void eachTickReportsItsOutcome_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("expected"); // empty: saved
        QTest::newRow("saved") << "saved"
                               << "";
        QTest::newRow("no folder chosen") << "no folder"
                                          << "No folder for captures has been chosen";
        QTest::newRow("folder gone") << "folder gone"
                                     << "is gone (moved or deleted)";
        QTest::newRow("folder replaced by a file") << "folder is a file"
                                                   << "is now a file";
        QTest::newRow("folder read-only") << "read-only"
                                          << "is read-only";
        QTest::newRow("capture folder name taken by a file") << "capture folder is a file"
                                                             << "couldn’t be saved in the folder";
        QTest::newRow("no screen") << "no screen"
                                   << "No screen was found to capture";
        QTest::newRow("display list refused") << "list refused"
                                              << "list of displays";
        QTest::newRow("index not writable") << "index locked"
                                            << "index of captures can’t be written";
    }
    void eachTickReportsItsOutcome() {
        QFETCH(QString, situation);
        QFETCH(QString, expected);
        if (situation != "no folder")
            QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        std::optional<UnwritableFolder> unwritable;
        std::optional<OtherConnection> lockHolder;
        if (situation == "folder gone") {
            QVERIFY(QDir(m_folder).removeRecursively());
        } else if (situation == "folder is a file") {
            QVERIFY(QDir(m_folder).removeRecursively());
            QFile file(m_folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (situation == "read-only") {
            unwritable.emplace(m_folder);
            QVERIFY(unwritable->isReady());
        } else if (situation == "capture folder is a file") {
            QFile file(m_folder + "/Kestrova");
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (situation == "list refused") {
            m_source->failList = true;
        } else if (situation == "index locked") {
            lockHolder.emplace(m_store->storePath());
            QCOMPARE(lockHolder->exec("BEGIN IMMEDIATE"), SQLITE_OK);
        }
        SurfaceDependencies dependencies;
        dependencies.captureSource =
            situation == "no screen"
                ? std::shared_ptr<CaptureSource>(std::make_shared<NullCaptureSource>())
                : m_source;
        dependencies.focusedApplication = std::make_shared<FixedFocusedApplication>("Editor");
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        dependencies.clock = [] {
            return qint64(1700000000);
        };
        Surface surface(dependencies);

        QList<TickOutcome> outcomes;
        QStringList order;
        connect(&surface, &Surface::tickOutcome, this, [&](const TickOutcome &outcome) {
            QCOMPARE(QThread::currentThread(), qApp->thread());
            outcomes.append(outcome);
            order.append("outcome");
        });
        connect(&surface, &Surface::tickFinished, this, [&] { order.append("finished"); });
        surface.start(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(order.size() >= 2, 15000);
        surface.stop();
        QVERIFY(drained(surface));
        QCOMPARE(order.mid(0, 2), (QStringList{"outcome", "finished"}));
        const TickOutcome &outcome = outcomes.front();
        if (expected.isEmpty()) {
            QCOMPARE(outcome.kind, TickOutcome::Kind::saved);
            QCOMPARE(outcome.second, qint64(1700000000));
            QCOMPARE(outcome.file,
                     QUrl::fromLocalFile(m_folder + "/Kestrova/1700000000_screen_1.jpg"));
            QVERIFY(outcome.failure.message.isEmpty());
            // The file says which index it was written for, so another
            // index sharing the folder leaves it alone.
            QFile written(outcome.file.toLocalFile());
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(captureowner::read(written.read(captureowner::headBytes)),
                     std::optional(captureowner::markOf(m_store->storePath())));
        } else {
            QCOMPARE(outcome.kind, TickOutcome::Kind::failed);
            QVERIFY2(outcome.failure.message.contains(expected),
                     qPrintable(outcome.failure.describe()));
        }
        if (lockHolder) {
            // The capture is kept and written once the index is free again.
            QVERIFY(m_store->pendingCount() >= 1);
            QCOMPARE(lockHolder->exec("ROLLBACK"), SQLITE_OK);
        }
    }

    // The row names the application that had the focus in the grab itself,
    // never an excluded one; an excluded window that fills the screen with
    // the focus skips the tick. A source without a window list is asked for
    // the focus before the grab, as always.
    void focusOfTheGrabNamesTheRow_data() {
        QTest::addColumn<bool>("listsWindows");
        QTest::addColumn<QString>("focusAsked");   // what the focus source says
        QTest::addColumn<QString>("focusedClass"); // the focused window of the grab
        QTest::addColumn<bool>("fullScreen");
        // The row's application ("None Found" is how the index keeps none),
        // or "skipped".
        QTest::addColumn<QString>("expected");
        QTest::newRow("excluded focused in the grab, not after")
            << true << "Editor"
            << "Vault" << false << "None Found";
        QTest::newRow("focus moved to the excluded one after the grab")
            << true << "Vault"
            << "Notes" << false << "Notes";
        QTest::newRow("excluded fills the screen") << true << "Editor"
                                                   << "Vault" << true << "skipped";
        QTest::newRow("no window list: asked before") << false << "Vault"
                                                      << "" << false << "skipped";
        QTest::newRow("no window list: focus source names it") << false << "Editor"
                                                               << "" << false << "Editor";
    }
    void focusOfTheGrabNamesTheRow() {
        QFETCH(bool, listsWindows);
        QFETCH(QString, focusAsked);
        QFETCH(QString, focusedClass);
        QFETCH(bool, fullScreen);
        QFETCH(QString, expected);
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        m_preferences->setValue(prefkeys::excludedApplications, QStringList{"vault"});
        if (listsWindows) {
            VisibleWindow focused;
            focused.rect = fullScreen ? QRect(0, 0, 64, 48) : QRect(0, 0, 20, 20);
            focused.className = focusedClass;
            focused.focused = true;
            VisibleWindow below;
            below.rect = QRect(10, 10, 40, 30);
            below.className = focusedClass == "Vault" ? "Notes" : "Vault";
            m_source->windows = std::vector{focused, below};
        }
        SurfaceDependencies dependencies;
        dependencies.captureSource = m_source;
        dependencies.focusedApplication = std::make_shared<FixedFocusedApplication>(focusAsked);
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        Surface surface(dependencies);
        QList<TickOutcome> outcomes;
        connect(&surface, &Surface::tickOutcome, this,
                [&](const TickOutcome &outcome) { outcomes.append(outcome); });
        surface.start(0.05);
        QTRY_VERIFY_WITH_TIMEOUT(!outcomes.isEmpty(), 15000);
        surface.stop();
        QVERIFY(drained(surface));
        if (expected == "skipped") {
            QCOMPARE(outcomes.front().kind, TickOutcome::Kind::skipped);
            QCOMPARE(outcomes.front().failure.message,
                     QStringLiteral("Vault is excluded from recording."));
            QVERIFY(QDir(m_folder + "/Kestrova").entryList(QDir::Files).isEmpty());
            return;
        }
        QCOMPARE(outcomes.front().kind, TickOutcome::Kind::saved);
        const auto slices =
            m_store->slices(std::nullopt, PersistenceController::Order::newestFirst);
        QVERIFY(!slices.empty());
        QVERIFY(slices.back().metadata);
        QCOMPARE(slices.back().metadata->activeApplication, std::optional<QString>(expected));
    }

    void tickOrderOfLines() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto surface = makeSurface([] { return qint64(1700000000); });
        QSignalSpy inserted(m_store.get(), &PersistenceController::slicesInserted);
        LogRecorder log;
        // One tick at a time, so that its lines are not interleaved with the next one's.
        surface->start(1);
        QVERIFY(inserted.wait(10000));
        surface->stop();
        QVERIFY(drained(*surface));
        const QStringList lines = log.lines();
        const int first = int(lines.indexOf(QRegularExpression("Starting screenshot capture: .*")));
        QVERIFY(first >= 0);
        QVERIFY(QRegularExpression("^Starting screenshot capture: \\d{4}-\\d\\d-\\d\\d "
                                   "\\d\\d:\\d\\d:\\d\\d \\+0000$")
                    .match(lines[first])
                    .hasMatch());
        QCOMPARE(lines[first + 1], QStringLiteral("Taking screenshot"));
        QCOMPARE(lines[first + 2], QStringLiteral("Saving screenshot"));
        QCOMPARE(lines[first + 3],
                 QStringLiteral("Timestamp: MediaTime(value: 1700000000, timescale: 1, flags: "
                                "valid, epoch: 0)"));
        QCOMPARE(lines[first + 5], QStringLiteral("Acitve app is: Editor"));
    }
};

int main(int argc, char **argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestSurface test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_surface.moc"
