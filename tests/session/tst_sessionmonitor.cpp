#include "../capture/CaptureTestSupport.h"
#include "LogRecorder.h"
#include "PrivateBus.h"
#include "StandIn.h"

#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/WorkingDirectory.h"
#include "session/dbus/DBusSessionMonitor.h"
#include "store/PersistenceController.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace kestrova::test;

Q_DECLARE_METATYPE(kestrova::SessionState)

namespace {
// A recorder's engine over a fake screen, with a working folder, preferences
// and an index of its own.
struct RecordingFixture {
    RecordingFixture()
        : folder(root.filePath("work"))
        , preferences(root.filePath("prefs.conf")) {
        ready = QDir().mkpath(folder) && chooseWorkingFolder(preferences, folder);
        auto opened = PersistenceController::open(root.filePath("store.sqlite"));
        if (!ready || !opened.ok())
            return;
        store = std::move(opened.value());
        SurfaceDependencies dependencies;
        dependencies.captureSource = std::make_shared<FakeCaptureSource>();
        dependencies.focusedApplication = std::make_shared<FixedFocusedApplication>("Editor");
        dependencies.store = store.get();
        dependencies.preferences = &preferences;
        surface = std::make_unique<Surface>(dependencies);
    }
    bool isReady() const { return ready && surface != nullptr; }

    QTemporaryDir root;
    QString folder;
    Preferences preferences;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<Surface> surface; // last: it uses everything above
    bool ready = false;
};
} // namespace

class TestSessionMonitor : public QObject {
    Q_OBJECT
private:
    PrivateBus m_systemBus;
    PrivateBus m_sessionBus;
    std::optional<QDBusConnection> m_system;
    std::optional<QDBusConnection> m_session;
    int m_connections = 0;

    // A fresh pair of connections per monitor, as a new process would have.
    std::unique_ptr<DBusSessionMonitor> makeMonitor() {
        ++m_connections;
        return std::make_unique<DBusSessionMonitor>(
            QDBusConnection::connectToBus(m_systemBus.address(),
                                          QStringLiteral("system%1").arg(m_connections)),
            QDBusConnection::connectToBus(m_sessionBus.address(),
                                          QStringLiteral("session%1").arg(m_connections)));
    }
    std::unique_ptr<StandIn> standIn(const QStringList &roles) {
        return std::make_unique<StandIn>(m_systemBus.address(), m_sessionBus.address(), roles);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_systemBus.isRunning(), qPrintable(m_systemBus.error()));
        QVERIFY2(m_sessionBus.isRunning(), qPrintable(m_sessionBus.error()));
        qunsetenv("XDG_SESSION_ID");
    }

    // What each kind of desktop offers: logind alone (wlroots, X11 without a
    // desktop but with a locker that sets the hint), the GNOME screensaver,
    // the freedesktop one (KDE Plasma), and logind beside a screensaver.
    void followsLockAndInactivity_data() {
        QTest::addColumn<QStringList>("roles");
        QTest::addColumn<QString>("on");
        QTest::addColumn<QString>("off");
        QTest::addColumn<SessionState>("expected");
        QTest::addColumn<QString>("source");
        QTest::newRow("logind lock") << QStringList{"logind"} << "lock"
                                     << "unlock" << SessionState::locked << "logind";
        QTest::newRow("logind inactive") << QStringList{"logind"} << "inactive"
                                         << "active" << SessionState::inactive << "logind";
        QTest::newRow("gnome screensaver")
            << QStringList{"gnome"} << "saver-on gnome"
            << "saver-off gnome" << SessionState::locked << "org.gnome.ScreenSaver";
        QTest::newRow("freedesktop screensaver")
            << QStringList{"freedesktop"} << "saver-on freedesktop"
            << "saver-off freedesktop" << SessionState::locked << "org.freedesktop.ScreenSaver";
        QTest::newRow("logind beside gnome") << QStringList{"logind", "gnome"} << "lock"
                                             << "unlock" << SessionState::locked << "logind";
    }
    void followsLockAndInactivity() {
        QFETCH(QStringList, roles);
        QFETCH(QString, on);
        QFETCH(QString, off);
        QFETCH(SessionState, expected);
        QFETCH(QString, source);
        auto services = standIn(roles);
        QVERIFY(services->isReady());
        auto monitor = makeMonitor();
        QTRY_VERIFY(monitor->sources().contains(source));
        QTRY_COMPARE(monitor->state(), SessionState::available);
        QSignalSpy changes(monitor.get(), &SessionMonitor::stateChanged);

        QVERIFY(services->send(on));
        QTRY_COMPARE(monitor->state(), expected);
        QVERIFY(services->send(off));
        QTRY_COMPARE(monitor->state(), SessionState::available);
        QCOMPARE(changes.count(), 2);
    }

    void startsLockedWhenTheScreenAlreadyIs() {
        auto services = standIn({"logind", "freedesktop"});
        QVERIFY(services->isReady());
        QVERIFY(services->send("lock"));
        auto monitor = makeMonitor();
        QTRY_COMPARE(monitor->state(), SessionState::locked);
        // Unlocked by logind, but the screensaver still covers the screen.
        QVERIFY(services->send("saver-on freedesktop"));
        QVERIFY(services->send("unlock"));
        QTRY_VERIFY(monitor->sources().contains("logind"));
        QVERIFY(services->send("saver-off freedesktop"));
        QTRY_COMPARE(monitor->state(), SessionState::available);
    }

    // A screensaver that starts after Kestrova is followed; one that goes
    // away while active cannot keep recording paused for ever.
    void screensaverComingAndGoing() {
        auto monitor = makeMonitor();
        auto services = standIn({"gnome"});
        QVERIFY(services->isReady());
        QTRY_VERIFY(monitor->sources().contains("org.gnome.ScreenSaver"));
        QVERIFY(services->send("saver-on gnome"));
        QTRY_COMPARE(monitor->state(), SessionState::locked);
        QVERIFY(services->send("drop gnome"));
        QTRY_COMPARE(monitor->state(), SessionState::available);
    }

    // At start nothing is captured until every service asked has answered:
    // a locker slow to answer must not let a capture of the locked screen
    // through. Where no service answers at all, recording goes on as
    // before, and the log says so once.
    void capturesNothingUntilTheSessionAnswers_data() {
        QTest::addColumn<QStringList>("roles");
        QTest::addColumn<SessionState>("answered");
        QTest::addColumn<int>("noServiceLines");
        QTest::newRow("a locked screen, slow to say so")
            << QStringList{"logind", "gnome"} << SessionState::locked << 0;
        QTest::newRow("no service at all") << QStringList{} << SessionState::available << 1;
    }
    void capturesNothingUntilTheSessionAnswers() {
        QFETCH(QStringList, roles);
        QFETCH(SessionState, answered);
        QFETCH(int, noServiceLines);
        RecordingFixture recording;
        QVERIFY(recording.isReady());
        Surface &surface = *recording.surface;
        auto &store = recording.store;
        const QString folder = recording.folder;

        // Without roles the stand-in owns no name: every question fails.
        auto services = standIn(roles);
        QVERIFY(services->isReady());
        if (answered == SessionState::locked)
            QVERIFY(services->send("lock"));
        QVERIFY(services->send("hold"));
        LogRecorder log;
        auto monitor = makeMonitor();
        connect(monitor.get(), &SessionMonitor::stateChanged, &surface.gate(),
                [&](SessionState state) { surface.gate().setSessionState(state); });
        surface.gate().setSessionState(monitor->state());
        QSignalSpy saved(store.get(), &PersistenceController::slicesInserted);
        QSignalSpy outcomes(&surface, &Surface::tickOutcome);
        surface.start(0.1);
        if (answered == SessionState::locked) {
            QCOMPARE(monitor->state(), SessionState::unknown);
            QTRY_VERIFY(outcomes.count() >= 3);
            QCOMPARE(monitor->state(), SessionState::unknown);
            for (const QList<QVariant> &signal : outcomes)
                QCOMPARE(signal.at(0).value<TickOutcome>().failure, RecordingGate::unknownReason());
            QVERIFY(services->send("release"));
        }
        QTRY_COMPARE(monitor->state(), answered);
        if (answered == SessionState::locked) {
            outcomes.clear();
            QTRY_VERIFY(outcomes.count() >= 2);
            QCOMPARE(outcomes.last().at(0).value<TickOutcome>().failure,
                     RecordingGate::lockedReason());
            QCOMPARE(saved.count(), 0);
            QVERIFY(services->send("unlock"));
        }
        QVERIFY(saved.wait(10000));
        surface.stop();
        QTRY_COMPARE(surface.ticksInFlight(), 0);
        QCOMPARE(log.count("No service here tells whether the screen is locked: recording goes "
                           "on while it is."),
                 noServiceLines);
    }

    // The recorder end to end: ticks while locked write no file and no row,
    // and recording comes back by itself on unlock.
    void lockedTicksWriteNothing() {
        RecordingFixture recording;
        QVERIFY(recording.isReady());
        Surface &surface = *recording.surface;
        auto &store = recording.store;
        const QString folder = recording.folder;

        auto services = standIn({"logind"});
        QVERIFY(services->isReady());
        auto monitor = makeMonitor();
        connect(monitor.get(), &SessionMonitor::stateChanged, &surface.gate(),
                [&](SessionState state) { surface.gate().setSessionState(state); });
        QTRY_VERIFY(monitor->sources().contains("logind"));

        LogRecorder log;
        QSignalSpy saved(store.get(), &PersistenceController::slicesInserted);
        QSignalSpy outcomes(&surface, &Surface::tickOutcome);
        surface.start(0.1);
        QVERIFY(saved.wait(10000));

        QVERIFY(services->send("lock"));
        QTRY_COMPARE(surface.gate().sessionState(), SessionState::locked);
        // Ticks already under way may still finish; let them.
        surface.stop();
        QTRY_COMPARE(surface.ticksInFlight(), 0);
        const qint64 rows = store->countSlices(std::nullopt);
        const QStringList files = entries(folder + "/Kestrova");
        saved.clear();
        outcomes.clear();

        surface.start(0.1);
        QTRY_VERIFY(outcomes.count() >= 3);
        for (const QList<QVariant> &signal : outcomes) {
            const auto outcome = signal.at(0).value<TickOutcome>();
            QCOMPARE(outcome.kind, TickOutcome::Kind::skipped);
            QCOMPARE(outcome.failure, RecordingGate::lockedReason());
        }
        QCOMPARE(store->countSlices(std::nullopt), rows);
        QCOMPARE(entries(folder + "/Kestrova"), files);
        QCOMPARE(saved.count(), 0);

        QVERIFY(services->send("unlock"));
        QVERIFY(saved.wait(10000));
        surface.stop();
        QTRY_COMPARE(surface.ticksInFlight(), 0);
        QCOMPARE(log.count("Recording paused: The screen is locked."), 1);
        QCOMPARE(log.count("Recording resumed."), 1);
    }
};

QTEST_GUILESS_MAIN(TestSessionMonitor)
#include "tst_sessionmonitor.moc"
