#include "CaptureTestSupport.h"
#include "LogRecorder.h"

#include "capture/PauseDuration.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace kestrova;
using namespace kestrova::test;

namespace {
// The focused application, switchable while ticks run.
class SwitchableFocus final : public FocusedApplicationSource {
public:
    void set(const QString &name) {
        std::lock_guard lock(m_mutex);
        m_name = name;
    }
    std::optional<RunningApplication> focusedApplication() override {
        std::lock_guard lock(m_mutex);
        return RunningApplication{m_name};
    }

private:
    std::mutex m_mutex;
    QString m_name;
};
} // namespace

class TestRecordingGate : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_folder;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<PersistenceController> m_store;
    std::shared_ptr<SwitchableFocus> m_focus;
    std::shared_ptr<std::atomic<qint64>> m_now;

    std::unique_ptr<Surface> makeSurface() {
        SurfaceDependencies dependencies;
        dependencies.captureSource = std::make_shared<FakeCaptureSource>();
        dependencies.focusedApplication = m_focus;
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        dependencies.clock = [now = m_now] {
            return now->load();
        };
        return std::make_unique<Surface>(dependencies);
    }
    QStringList files() const { return entries(m_folder + "/Kestrova"); }
    static QList<TickOutcome> outcomesOf(const QSignalSpy &spy) {
        QList<TickOutcome> found;
        for (const QList<QVariant> &signal : spy)
            found.append(signal.at(0).value<TickOutcome>());
        return found;
    }
    static void finish(Surface &surface) {
        surface.stop();
        QTRY_COMPARE(surface.ticksInFlight(), 0);
    }

private slots:
    void init() {
        m_root = std::make_unique<QTemporaryDir>();
        m_folder = m_root->filePath("work");
        QVERIFY(QDir().mkpath(m_folder));
        m_preferences = std::make_unique<Preferences>(m_root->filePath("prefs.conf"));
        QVERIFY(chooseWorkingFolder(*m_preferences, m_folder));
        auto opened = PersistenceController::open(m_root->filePath("store.sqlite"));
        m_store = std::move(opened.value());
        m_focus = std::make_shared<SwitchableFocus>();
        m_focus->set("Editor");
        m_now = std::make_shared<std::atomic<qint64>>(1700000000);
    }
    void cleanup() { m_store.reset(); }

    // An excluded application's ticks write nothing and say why; the next
    // tick with another application in front writes again.
    void excludedApplicationIsNeverCaptured() {
        auto surface = makeSurface();
        surface->gate().setExcludedApplications({"KeePassXC", "  ", "keepassxc"});
        QCOMPARE(surface->gate().excludedApplications(), QStringList{"KeePassXC"});
        m_focus->set("keepassxc"); // window managers disagree on capitals
        LogRecorder log;
        QSignalSpy outcomes(surface.get(), &Surface::tickOutcome);
        QSignalSpy saved(m_store.get(), &PersistenceController::slicesInserted);
        surface->start(0.05);
        QTRY_VERIFY(outcomes.count() >= 3);
        for (const TickOutcome &outcome : outcomesOf(outcomes)) {
            QCOMPARE(outcome.kind, TickOutcome::Kind::skipped);
            QCOMPARE(outcome.failure.message, "keepassxc is excluded from recording.");
        }
        QVERIFY(files().isEmpty());
        QCOMPARE(m_store->countSlices(std::nullopt), 0);
        QVERIFY(log.count("Skipped screenshot capture: keepassxc is excluded from recording.") >=
                3);

        m_focus->set("Editor");
        QVERIFY(saved.wait(10000));
        finish(*surface);
        QVERIFY(!files().isEmpty());
        for (const Slice &slice :
             m_store->slices(std::nullopt, PersistenceController::Order::oldestFirst))
            QCOMPARE(slice.metadata->activeApplication, "Editor");
        // The list is the user's: nothing is excluded until they say so.
        QVERIFY(makeSurface()->gate().excludedApplications() == QStringList{"KeePassXC"});
        m_preferences->clear();
        QVERIFY(makeSurface()->gate().excludedApplications().isEmpty());
    }

    // A pause until a moment on a fixed clock: nothing is written until the
    // clock gets there, then recording comes back by itself. Pausing and
    // resuming are each logged once.
    void pauseUntilResumesByItself() {
        auto surface = makeSurface();
        LogRecorder log;
        QSignalSpy changes(&surface->gate(), &RecordingGate::stateChanged);
        surface->gate().pauseUntil(m_now->load() + 60);
        QCOMPARE(surface->gate().pausedUntil(), m_now->load() + 60);
        QCOMPARE(changes.count(), 1);

        QSignalSpy outcomes(surface.get(), &Surface::tickOutcome);
        QSignalSpy saved(m_store.get(), &PersistenceController::slicesInserted);
        surface->start(0.05);
        QTRY_VERIFY(outcomes.count() >= 3);
        for (const TickOutcome &outcome : outcomesOf(outcomes)) {
            QCOMPARE(outcome.kind, TickOutcome::Kind::skipped);
            QVERIFY2(outcome.failure.message.startsWith("Recording is paused until "),
                     qPrintable(outcome.failure.message));
        }
        QVERIFY(files().isEmpty());
        // Ticks of a pause are silent; only the change was logged.
        QCOMPARE(log.startingWith("Starting screenshot capture: ").size(), 0);

        m_now->store(m_now->load() + 59);
        QTRY_VERIFY(outcomes.count() >= 6);
        QCOMPARE(saved.count(), 0);
        m_now->store(m_now->load() + 1);
        QVERIFY(saved.wait(10000));
        finish(*surface);
        QVERIFY(!surface->gate().pausedUntil());
        QCOMPARE(log.startingWith("Recording paused: Recording is paused until ").size(), 1);
        QCOMPARE(log.count("Recording resumed."), 1);
        QTRY_COMPARE(changes.count(), 2);
    }

    // A pause written by another process (the `kestrova pause` command)
    // holds the next tick, and resume() ends it at once.
    void pauseFromAnotherProcessAndResume() {
        auto surface = makeSurface();
        Preferences otherProcess(m_preferences->filePath());
        otherProcess.setValue(prefkeys::pausedUntil, m_now->load() + 3600);
        QSignalSpy outcomes(surface.get(), &Surface::tickOutcome);
        QSignalSpy saved(m_store.get(), &PersistenceController::slicesInserted);
        surface->start(0.05);
        QTRY_VERIFY(outcomes.count() >= 2);
        QCOMPARE(saved.count(), 0);
        QVERIFY(surface->gate().pausedUntil());
        surface->gate().resume();
        QVERIFY(!surface->gate().pausedUntil());
        QVERIFY(saved.wait(10000));
        finish(*surface);
        QVERIFY(!otherProcess.storedValue(prefkeys::pausedUntil).isValid());
    }

    void pauseDurations_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // -1: refused
        QTest::newRow("seconds") << "30s" << qint64(30);
        QTest::newRow("minutes") << "15m" << qint64(15 * 60);
        QTest::newRow("hours") << "2h" << qint64(2 * 3600);
        QTest::newRow("days") << "1d" << qint64(86400);
        QTest::newRow("bare number, spaces, capitals") << " 45 " << qint64(45);
        QTest::newRow("upper-case unit") << "10M" << qint64(600);
        QTest::newRow("zero") << "0m" << qint64(-1);
        QTest::newRow("negative") << "-5m" << qint64(-1);
        QTest::newRow("word") << "soon" << qint64(-1);
        QTest::newRow("unknown unit") << "3w" << qint64(-1);
        QTest::newRow("more than a month") << "32d" << qint64(-1);
    }
    void pauseDurations() {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const QDateTime now(QDate(2026, 12, 17), QTime(14, 0));
        Result<QDateTime> end = pauseEnd(text, now);
        if (seconds < 0) {
            QVERIFY(!end.ok());
            QVERIFY(end.failure().message.size() > 10);
            return;
        }
        QVERIFY(end.ok());
        QCOMPARE(now.secsTo(*end), seconds);
    }

    void tomorrowIsTheStartOfTheNextDay() {
        const QDateTime lateEvening(QDate(2026, 12, 31), QTime(23, 59, 30));
        Result<QDateTime> end = pauseEnd("tomorrow", lateEvening);
        QVERIFY(end.ok());
        QCOMPARE(end->date(), QDate(2027, 1, 1));
        QCOMPARE(end->time(), QTime(0, 0));
        QCOMPARE(pauseEndText(*end, lateEvening), "tomorrow");
    }
};

QTEST_GUILESS_MAIN(TestRecordingGate)
#include "tst_recordinggate.moc"
