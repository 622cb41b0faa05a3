#include "CaptureTestSupport.h"
#include "CaptureWorkspace.h"

#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "store/PersistenceController.h"
#include "store/SliceDeletion.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace kestrova;
using namespace kestrova::test;

Q_DECLARE_METATYPE(RecordingStatus::Problem)

// The recording status with a real store, real files and an engine that is
// switched on without a timer; tick outcomes are announced as the engine
// announces them.
class TestRecordingStatus : public CaptureWorkspace {
    Q_OBJECT
private:
    std::unique_ptr<Surface> m_surface;
    qint64 m_now = 0;

    std::unique_ptr<RecordingStatus> makeStatus() {
        RecordingStatus::Options options;
        options.now = [this] {
            return m_now;
        };
        return std::make_unique<RecordingStatus>(*m_surface, *m_store, *m_preferences, options);
    }
    QString captureFolder() const { return m_folder + QStringLiteral("/Kestrova"); }
    // A capture as a tick leaves it: a file of `bytes` and its slice.
    QString capturePath(qint64 second) const {
        return captureFolder() + QStringLiteral("/%1_screen_1.jpg").arg(second);
    }
    void capture(qint64 second, int bytes) {
        const QString path = capturePath(second);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
        file.close();
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(path), MediaTime{second, 1},
                                      std::nullopt);
    }
    // A capture of a still screen: another name for the capture of `earlier`.
    void captureStill(qint64 second, qint64 earlier) {
        const QString path = capturePath(second);
        QCOMPARE(::link(QFile::encodeName(capturePath(earlier)).constData(),
                        QFile::encodeName(path).constData()),
                 0);
        (void)m_store->saveScreenshot(QUrl::fromLocalFile(path), MediaTime{second, 1},
                                      std::nullopt);
    }
    static TickOutcome failed(const QString &message, const QString &detail = {}) {
        TickOutcome outcome;
        outcome.kind = TickOutcome::Kind::failed;
        outcome.failure = Failure{message, detail};
        return outcome;
    }

private slots:
    void init() {
        QVERIFY(prepareWorkspace({.store = true}));
        QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/Kestrova")));
        SurfaceDependencies dependencies;
        dependencies.captureSource = std::make_shared<FakeCaptureSource>();
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        m_surface = std::make_unique<Surface>(dependencies);
        m_now = QDateTime(QDate(2026, 12, 17), QTime(15, 0)).toSecsSinceEpoch();
    }
    void cleanup() {
        m_surface->stop();
        QTRY_COMPARE_WITH_TIMEOUT(m_surface->ticksInFlight(), 0, 10000);
        m_surface.reset();
        m_store.reset();
    }

    // Closing the welcome sheet without a folder must not look like
    // recording: the status says so at once, on or off, with the fix.
    void noFolderIsAProblemBeforeAnyTick() {
        auto status = makeStatus();
        QCOMPARE(status->problem(), RecordingStatus::Problem::noFolder);
        QCOMPARE(status->headline(), QStringLiteral("Not recording: no capture folder is chosen"));
        QCOMPARE(status->fix(), RecordingStatus::Fix::chooseFolder);
        QVERIFY(status->isFailing());
        QVERIFY(status->showsProblem());
        m_surface->start(0);
        QVERIFY(status->isFailing());
        QVERIFY(status->headline().startsWith("Not recording"));

        // Choosing a folder clears it; the next tick tells the rest.
        QSignalSpy changes(status.get(), &RecordingStatus::changed);
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        QVERIFY(changes.count() >= 1);
        QCOMPARE(status->problem(), RecordingStatus::Problem::none);
        QVERIFY(status->headline().startsWith("Recording every"));
        QVERIFY(!status->isFailing());
    }

    void failureIsDiagnosedFromTheFolder_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<RecordingStatus::Problem>("problem");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<bool>("offersFolder");
        const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
        QTest::newRow("no folder") << "none"
                                   << "The working folder could not be opened."
                                   << "" << RecordingStatus::Problem::noFolder
                                   << "Not recording: no capture folder is chosen" << true;
        QTest::newRow("folder gone") << "gone"
                                     << "The working folder could not be opened."
                                     << "" << RecordingStatus::Problem::folderGone
                                     << "Not recording: the capture folder is gone" << true;
        QTest::newRow("read-only") << "readonly"
                                   << "The screenshot could not be written."
                                   << "" << RecordingStatus::Problem::folderReadOnly
                                   << "Not recording: the capture folder is read-only" << true;
        QTest::newRow("disk full")
            << "ok"
            << "The screenshot could not be written." << noSpace
            << RecordingStatus::Problem::diskFull << "Not recording: the disk is full" << true;
        QTest::newRow("no screen") << "ok"
                                   << "The screen could not be captured."
                                   << "cannot open display" << RecordingStatus::Problem::noScreen
                                   << "Not recording: no screen can be captured" << false;
    }
    void failureIsDiagnosedFromTheFolder() {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        QFETCH(RecordingStatus::Problem, problem);
        QFETCH(QString, headline);
        QFETCH(bool, offersFolder);
        std::unique_ptr<UnwritableFolder> unwritable;
        if (setup != "none")
            QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        if (setup == "gone")
            QVERIFY(QDir(m_folder).removeRecursively());
        if (setup == "readonly") {
            unwritable = std::make_unique<UnwritableFolder>(captureFolder());
            QVERIFY(unwritable->isReady());
        }
        auto status = makeStatus();
        m_surface->start(0);
        QSignalSpy changes(status.get(), &RecordingStatus::changed);
        emit m_surface->tickOutcome(failed(message, detail));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(status->state(), RecordingStatus::State::failing);
        QCOMPARE(status->problem(), problem);
        QCOMPARE(status->headline(), headline);
        QVERIFY(status->isFailing());
        QCOMPARE(status->fix() == RecordingStatus::Fix::chooseFolder, offersFolder);
        QCOMPARE(RecordingStatus::fixButtonText(status->fix()).isEmpty(), !offersFolder);
        QVERIFY(status->details().startsWith(status->fixHint()));
        // The folder looked at is named, where the fix is about it.
        if (setup == "readonly" || setup == "ok")
            QCOMPARE(status->details().contains(captureFolder()), offersFolder);
        if (problem == RecordingStatus::Problem::noScreen)
            QVERIFY(status->details().contains(
                "The screen could not be captured. (cannot open display)"));

        // A saved capture is proof that recording works again.
        if (setup == "ok") {
            TickOutcome saved;
            saved.kind = TickOutcome::Kind::saved;
            saved.second = m_now;
            emit m_surface->tickOutcome(saved);
            QCOMPARE(status->state(), RecordingStatus::State::recording);
            QCOMPARE(status->problem(), RecordingStatus::Problem::none);
            QVERIFY(!status->isFailing());
        }
    }

    // Every way the engine changes is followed, whoever caused it.
    void followsTheEngine() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto status = makeStatus();
        QCOMPARE(status->state(), RecordingStatus::State::paused);
        QCOMPARE(status->headline(), QStringLiteral("Paused"));
        m_surface->start(3);
        QCOMPARE(status->headline(), QStringLiteral("Recording every 3 seconds"));

        TickOutcome skipped;
        skipped.kind = TickOutcome::Kind::skipped;
        skipped.failure = Failure{QStringLiteral("the screen is locked")};
        emit m_surface->tickOutcome(skipped);
        QCOMPARE(status->state(), RecordingStatus::State::skipping);
        QCOMPARE(status->headline(), QStringLiteral("Paused: the screen is locked"));
        QVERIFY(!status->isFailing());

        // A pause decided elsewhere wins over the last skipped tick's reason.
        status->setPauseReason(QStringLiteral("Paused until 15:15"));
        QCOMPARE(status->headline(), QStringLiteral("Paused until 15:15"));
        status->setPauseReason({});
        capture(m_now, 100);
        QCOMPARE(status->state(), RecordingStatus::State::recording);

        // Off by the user: plain paused, even right after a failure.
        emit m_surface->tickOutcome(failed("The screen could not be captured."));
        QCOMPARE(status->state(), RecordingStatus::State::failing);
        m_surface->stop();
        QCOMPARE(status->state(), RecordingStatus::State::paused);
        QCOMPARE(status->headline(), QStringLiteral("Paused"));
        QVERIFY(!status->showsProblem());

        // Off by something else: stopped, with the reason, and announced.
        m_surface->start(2);
        QCOMPARE(status->headline(), QStringLiteral("Recording every 2 seconds"));
        QSignalSpy stops(status.get(), &RecordingStatus::stoppedByFailure);
        m_surface->stop();
        emit m_surface->stoppedByFailure(
            Failure{QStringLiteral("The desktop took back the permission to share the screen.")});
        QCOMPARE(stops.count(), 1);
        QCOMPARE(status->state(), RecordingStatus::State::stopped);
        QCOMPARE(
            status->headline(),
            QStringLiteral(
                "Recording stopped: The desktop took back the permission to share the screen."));
        QVERIFY(status->isFailing());
        m_surface->start(3);
        QCOMPARE(status->state(), RecordingStatus::State::recording);
    }

    // Today's count comes from the index, its size from today's files; both
    // grow with each capture, and yesterday's stay out.
    void countsTodaysCapturesAndTheirSize() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        const qint64 yesterday = m_now - 86400;
        const qint64 morning = QDateTime(QDate(2026, 12, 17), QTime(0, 0, 5)).toSecsSinceEpoch();
        capture(yesterday, 5000);
        capture(morning, 1000);
        capture(morning + 3, 2000);
        auto status = makeStatus();
        QCOMPARE(status->todayCount(), 2);
        QCOMPARE(status->lastCaptureSecond(), morning + 3);
        QTRY_VERIFY(status->todayBytes().has_value());
        QCOMPARE(*status->todayBytes(), 3000);

        m_surface->start(3);
        capture(m_now - 1, 500);
        QCOMPARE(status->todayCount(), 3);
        QCOMPARE(*status->todayBytes(), 3500);
        QCOMPARE(status->lastCaptureSecond(), m_now - 1);
        const QString clock = QDateTime::fromSecsSinceEpoch(m_now - 1).toString("HH:mm:ss");
        QCOMPARE(status->details(),
                 QStringLiteral("Last capture %1 · 3 today · 3.5 kB").arg(clock));
        QVERIFY(status->summary().startsWith("Recording every 3 seconds — Last capture"));

        // The next day starts from nothing.
        m_now += 86400;
        capture(m_now, 700);
        QCOMPARE(status->todayCount(), 1);
        QTRY_COMPARE(status->todayBytes().value_or(-1), 700);
    }

    // Deleting captures (the last minutes, or what the retention limits
    // remove on their own connection) changes today's count, size and last
    // capture at once, not at the next start.
    void countsFollowDeletions() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        const qint64 morning = QDateTime(QDate(2026, 12, 17), QTime(9, 0)).toSecsSinceEpoch();
        capture(morning - 86400, 4000);
        capture(morning, 1000);
        capture(m_now - 240, 2000);
        capture(m_now - 120, 3000);
        auto status = makeStatus();
        QTRY_COMPARE(status->todayBytes().value_or(-1), 6000);
        QCOMPARE(status->todayCount(), 3);

        // "Delete the Last 5 Minutes": rows and files.
        QVERIFY(m_store->deleteSlices(SliceSelection::between(m_now - 300, std::nullopt)).ok());
        QCOMPARE(status->todayCount(), 1);
        QCOMPARE(status->lastCaptureSecond(), morning);
        QTRY_COMPARE(status->todayBytes().value_or(-1), 1000);
        QVERIFY(status->details().contains(QStringLiteral(" · 1 today · 1.0 kB")));

        // Removed behind the store's back (as retention does), then announced.
        const Result<DeletionReport> retained =
            SliceDeletion::run(m_store->storePath(), SliceSelection::between(std::nullopt, m_now));
        QVERIFY(retained.ok());
        QVERIFY(!QFile::exists(capturePath(morning)));
        m_store->announceSlicesDeleted(retained->sliceIds);
        QCOMPARE(status->todayCount(), 0);
        QVERIFY(!status->lastCaptureSecond());
        QTRY_COMPARE(status->todayBytes().value_or(-1), 0);
    }

    // Captures of a still screen share one file: its room is counted once,
    // from the folder and as captures come in.
    void stillCapturesTakeTheirRoomOnce() {
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        const qint64 morning = QDateTime(QDate(2026, 12, 17), QTime(0, 0, 5)).toSecsSinceEpoch();
        capture(morning, 1000);
        captureStill(morning + 3, morning);
        captureStill(morning + 6, morning);
        auto status = makeStatus();
        QCOMPARE(status->todayCount(), 3);
        QTRY_VERIFY(status->todayBytes().has_value());
        QCOMPARE(*status->todayBytes(), 1000);

        m_surface->start(3);
        captureStill(m_now - 2, morning);
        QCOMPARE(*status->todayBytes(), 1000);
        capture(m_now - 1, 500);
        QCOMPARE(*status->todayBytes(), 1500);
        QCOMPARE(status->todayCount(), 5);
    }
};

QTEST_GUILESS_MAIN(TestRecordingStatus)
#include "tst_recordingstatus.moc"
