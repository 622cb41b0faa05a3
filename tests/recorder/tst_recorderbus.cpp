#include "BusCalls.h"
#include "CaptureWorkspace.h"
#include "PrivateBus.h"
#include "TextRows.h"

#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/DesktopIds.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

using namespace kestrova;
using namespace kestrova::test;

// The recorder's own interface on a private session bus, called as another
// program would: through a second connection, asynchronously, since the
// recorder answers on this same thread.
class TestRecorderBus : public CaptureWorkspace {
    Q_OBJECT
public slots:
    void onStatusChanged(const QVariantMap &status) { m_signalled.append(status); }

private:
    QTemporaryDir m_xdg;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<RecorderBus> m_published;
    QList<QVariantMap> m_signalled;
    qint64 m_first = 0;

    QDBusConnection server() const { return QDBusConnection(QStringLiteral("recorder-side")); }
    QDBusConnection client() const { return QDBusConnection(QStringLiteral("script-side")); }

    QDBusMessage call(const QString &method, const QVariantList &arguments = {}) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(desktopids::applicationId, desktopids::recorderPath,
                                           desktopids::recorderInterface, method);
        message.setArguments(arguments);
        return callWaiting(client(), message);
    }

    std::unique_ptr<Recorder> makeRecorder() {
        CaptureBackend backend;
        backend.captureSource = std::make_shared<FakeCaptureSource>();
        backend.focusedApplication = std::make_shared<FixedFocusedApplication>("Editor");
        backend.available = true;
        return std::make_unique<Recorder>(
            RecorderParts{m_store.get(), m_preferences.get(), std::move(backend), {}, {}});
    }

    static QList<BusMatch> rowsOf(const QDBusMessage &reply) {
        QList<BusMatch> rows;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            reply.arguments().first().value<QDBusArgument>() >> rows;
        return rows;
    }

private slots:
    void initTestCase() {
        qputenv("XDG_DATA_HOME", m_xdg.filePath("data").toUtf8());
        QVERIFY(QDir().mkpath(m_xdg.filePath("data/Kestrova")));
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), qPrintable(m_bus->error()));
        QVERIFY(QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("recorder-side"))
                    .isConnected());
        QVERIFY(QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("script-side"))
                    .isConnected());
        qDBusRegisterMetaType<BusMatch>();
        qDBusRegisterMetaType<QList<BusMatch>>();
        // Today's, so the status counts them.
        m_first = std::max(QDateTime::currentSecsSinceEpoch() - 300,
                           QDate::currentDate().startOfDay().toSecsSinceEpoch());
    }
    void init() {
        QVERIFY(prepareWorkspace({.store = true, .chosen = true}));
        const TextCapture captures[] = {
            {m_first, "Terminal", {"error: disk quota exceeded", "ls -la"}},
            {m_first + 60, "Firefox", {"Disk usage report", "say \"NEAR( hello"}},
            {m_first + 120, "Terminal", {"error: disk quota exceeded again"}},
        };
        for (const TextCapture &capture : captures)
            QVERIFY(addTextCapture(*m_store, m_folder, capture) > 0);
        m_recorder = makeRecorder();
        m_recorder->start();
        Result<std::unique_ptr<RecorderBus>> published =
            RecorderBus::publish(*m_recorder, server());
        QVERIFY2(published.ok(), published.ok() ? "" : qPrintable(published.failure().describe()));
        m_published = std::move(published).value();
        m_signalled.clear();
        QVERIFY(client().connect(desktopids::applicationId, desktopids::recorderPath,
                                 desktopids::recorderInterface, QStringLiteral("StatusChanged"),
                                 this, SLOT(onStatusChanged(QVariantMap))));
    }
    void cleanup() {
        client().disconnect(desktopids::applicationId, desktopids::recorderPath,
                            desktopids::recorderInterface, QStringLiteral("StatusChanged"), this,
                            SLOT(onStatusChanged(QVariantMap)));
        // Connecting the signal also had the bus connection watch this
        // object's end, from Qt's D-Bus thread. With the signal taken back
        // there is nothing left to watch; left in place, the watch would have
        // that thread look this object over when the connection ends, behind
        // locks of Qt's own that ThreadSanitizer cannot see, and its last
        // look would seem to race this object's end.
        disconnect(this, &QObject::destroyed, nullptr, nullptr);
        m_published.reset();
        if (m_recorder)
            m_recorder->shutdown(std::chrono::seconds(10));
        m_recorder.reset();
    }
    void cleanupTestCase() {
        QDBusConnection::disconnectFromBus(QStringLiteral("recorder-side"));
        QDBusConnection::disconnectFromBus(QStringLiteral("script-side"));
    }

    // Status tells what the status line tells; pausing and resuming over the
    // bus act as `kestrova pause` does (the pause is the stored one every
    // tick reads) and are signalled.
    void statusPauseAndResume() {
        QVariantMap status;
        // Today's captures are counted on a worker.
        QTRY_VERIFY_WITH_TIMEOUT(
            (status = qdbus_cast<QVariantMap>(call(QStringLiteral("Status")).arguments().value(0)))
                    .value("TodayBytes")
                    .toLongLong() >= 0,
            10000);
        QCOMPARE(status.value("TodayCount").toLongLong(), 3);
        QCOMPARE(status.value("State").toString(), QStringLiteral("paused"));
        QCOMPARE(status.value("Recording").toBool(), false);
        QCOMPARE(status.value("PausedUntil").toLongLong(), 0);
        QCOMPARE(status.value("LastCapture").toLongLong(), m_first + 120);
        QCOMPARE(status.value("Failure").toString(), QString());
        QVERIFY(!status.value("Summary").toString().isEmpty());

        // Turning recording on is signalled with the interval.
        m_recorder->surface().start(2);
        QTRY_VERIFY_WITH_TIMEOUT(
            !m_signalled.isEmpty() && m_signalled.last().value("Recording").toBool(), 10000);
        QCOMPARE(m_signalled.last().value("State").toString(), QStringLiteral("recording"));
        QCOMPARE(m_signalled.last().value("IntervalSeconds").toDouble(), 2.0);
        m_signalled.clear();

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QDBusMessage reply = call(QStringLiteral("Pause"), {QStringLiteral("15m")});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const qint64 until = reply.arguments().first().toLongLong();
        QVERIFY(until >= before + 900 && until <= QDateTime::currentSecsSinceEpoch() + 900);
        QCOMPARE(m_preferences->storedValue(prefkeys::pausedUntil).toLongLong(), until);
        QTRY_VERIFY_WITH_TIMEOUT(!m_signalled.isEmpty(), 10000);
        QCOMPARE(m_signalled.last().value("PausedUntil").toLongLong(), until);
        status = qdbus_cast<QVariantMap>(call(QStringLiteral("Status")).arguments().first());
        QCOMPARE(status.value("PausedUntil").toLongLong(), until);
        QCOMPARE(status.value("Recording").toBool(), false);

        m_signalled.clear();
        QCOMPARE(call(QStringLiteral("Resume")).type(), QDBusMessage::ReplyMessage);
        QVERIFY(!m_preferences->storedValue(prefkeys::pausedUntil).isValid());
        QTRY_VERIFY_WITH_TIMEOUT(!m_signalled.isEmpty(), 10000);
        QCOMPARE(m_signalled.last().value("PausedUntil").toLongLong(), 0);
        m_recorder->surface().stop();
    }

    void pauseRefusesWhatIsNoDuration_data() {
        QTest::addColumn<QString>("duration");
        QTest::newRow("empty") << QString();
        QTest::newRow("words") << QStringLiteral("a while");
        QTest::newRow("negative") << QStringLiteral("-5m");
        QTest::newRow("unknown unit") << QStringLiteral("3 weeks");
        QTest::newRow("zero") << QStringLiteral("0s");
        QTest::newRow("beyond a month") << QStringLiteral("40d");
    }
    void pauseRefusesWhatIsNoDuration() {
        QFETCH(QString, duration);
        const QDBusMessage reply = call(QStringLiteral("Pause"), {duration});
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), desktopids::invalidArgumentError);
        QVERIFY(!reply.errorMessage().isEmpty());
        QVERIFY(!m_preferences->storedValue(prefkeys::pausedUntil).isValid());
    }

    // Search answers as `kestrova search` prints: newest first, one row per
    // line, whatever is typed taken as plain words.
    void searchAnswersRows_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("words") << "disk quota" << 10
                               << QStringList{"error: disk quota exceeded again",
                                              "error: disk quota exceeded"};
        QTest::newRow("limit") << "disk" << 2
                               << QStringList{"error: disk quota exceeded again",
                                              "Disk usage report"};
        QTest::newRow("no limit asked") << "report" << 0 << QStringList{"Disk usage report"};
        QTest::newRow("unknown word") << "zanzibar" << 10 << QStringList{};
        QTest::newRow("empty") << "" << 10 << QStringList{};
        QTest::newRow("spaces") << "   " << 10 << QStringList{};
        QTest::newRow("query syntax is text")
            << "\"NEAR(" << 10 << QStringList{"say \"NEAR( hello"};
        QTest::newRow("quotes and operators") << "quota\" OR \"usage" << 10 << QStringList{};
        QTest::newRow("punctuation only") << "*(\"-" << 10 << QStringList{};
    }
    void searchAnswersRows() {
        QFETCH(QString, query);
        QFETCH(int, limit);
        QFETCH(QStringList, lines);
        const QDBusMessage reply = call(QStringLiteral("Search"), {query, limit});
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        QCOMPARE(reply.signature(), QStringLiteral("a(xsss)"));
        const QList<BusMatch> rows = rowsOf(reply);
        QStringList found;
        for (const BusMatch &row : rows)
            found.append(row.line);
        QCOMPARE(found, lines);
        if (!rows.isEmpty() && query == QLatin1String("disk quota")) {
            QCOMPARE(rows.first().time, m_first + 120);
            QCOMPARE(rows.first().application, QStringLiteral("Terminal"));
            QCOMPARE(rows.first().file,
                     QStringLiteral("%1/%2_screen_1.jpg").arg(m_folder).arg(m_first + 120));
        }
    }

    // A second recorder finds the name taken: it says so, and the first one
    // keeps answering. The name and the object are free again once the first
    // one goes.
    void aNameTakenIsToldAndFreedOnExit() {
        auto second = makeRecorder();
        Result<std::unique_ptr<RecorderBus>> again = RecorderBus::publish(
            *second,
            QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("second-recorder")));
        QVERIFY(!again.ok());
        QVERIFY2(again.failure().message.contains("another program holds the name"),
                 qPrintable(again.failure().describe()));
        QCOMPARE(call(QStringLiteral("Status")).type(), QDBusMessage::ReplyMessage);
        second->shutdown(std::chrono::seconds(10));
        second.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("second-recorder"));

        m_published.reset();
        QVERIFY(!client().interface()->isServiceRegistered(desktopids::applicationId).value());
        QVERIFY(!server().objectRegisteredAt(desktopids::recorderPath));
        QCOMPARE(callWaiting(client(), QDBusMessage::createMethodCall(
                                           server().baseService(), desktopids::recorderPath,
                                           desktopids::recorderInterface, QStringLiteral("Status")))
                     .errorName(),
                 QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
    }

    // `kestrova record` serves the interface while it records, and gives the
    // name back when it ends.
    void theTerminalRecorderServesIt() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        environment.insert("KESTROVA_CAPTURE", "x11");
        QVERIFY(QDir().mkpath(home.filePath("runtime")));
        QFile::setPermissions(home.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess folder;
        folder.setProcessEnvironment(environment);
        folder.start(KESTROVA_COMMAND_DRIVER, {"folder", home.filePath("shots")});
        QVERIFY(folder.waitForFinished(30000));
        QCOMPARE(folder.exitCode(), 0);

        m_published.reset(); // the name is the terminal recorder's now
        QProcess recorder;
        recorder.setProcessEnvironment(environment);
        recorder.start(KESTROVA_COMMAND_DRIVER, {"record", "--interval", "1", "--duration", "60"});
        QVERIFY(recorder.waitForStarted(10000));
        auto stop = qScopeGuard([&recorder] {
            recorder.kill();
            recorder.waitForFinished(10000);
        });
        QDBusConnectionInterface *bus = client().interface();
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(desktopids::applicationId).value(),
                                 30000);
        QCOMPARE(bus->servicePid(desktopids::applicationId).value(), uint(recorder.processId()));
        QVariantMap status;
        QTRY_VERIFY_WITH_TIMEOUT(
            (status = qdbus_cast<QVariantMap>(call(QStringLiteral("Status")).arguments().value(0)))
                .value("Recording")
                .toBool(),
            30000);
        QCOMPARE(status.value("IntervalSeconds").toDouble(), 1.0);
        QCOMPARE(call(QStringLiteral("Pause"), {QStringLiteral("2h")}).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(
            qdbus_cast<QVariantMap>(call(QStringLiteral("Status")).arguments().value(0))
                .value("State")
                .toString(),
            QStringLiteral("skipping"), 30000);

        recorder.terminate(); // Ctrl+C's signal
        QVERIFY(recorder.waitForFinished(30000));
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY(!bus->isServiceRegistered(desktopids::applicationId).value());
    }

    // Without a session bus nothing is published and recording is untouched.
    void noBusIsAFailureNotACrash() {
        Result<std::unique_ptr<RecorderBus>> none =
            RecorderBus::publish(*m_recorder, QDBusConnection(QStringLiteral("no-such-bus")));
        QVERIFY(!none.ok());
        QVERIFY(none.failure().message.contains("no session bus"));
    }
};

QTEST_GUILESS_MAIN(TestRecorderBus)
#include "tst_recorderbus.moc"
