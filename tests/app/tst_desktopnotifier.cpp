#include "PrivateBus.h"
#include "tests/capture/CaptureTestSupport.h"

#include "app/DesktopNotifier.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "store/PersistenceController.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;
using namespace kestrova::test;

// What a desktop's notification service would receive.
class NotificationsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString application;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Call> calls;

public slots:
    uint Notify(const QString &application, uint, const QString &, const QString &summary,
                const QString &body, const QStringList &, const QVariantMap &hints, int) {
        calls.append(Call{application, summary, body, hints});
        emit received();
        return uint(calls.size());
    }

signals:
    void received();
};

// Recording that stops by itself is told by a desktop notification; a stop
// by the user is not. Runs against a stand-in service on a private bus.
class TestDesktopNotifier : public QObject {
    Q_OBJECT
private:
    PrivateBus m_bus;
    QTemporaryDir m_root;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Surface> m_surface;
    std::unique_ptr<RecordingStatus> m_status;

    QDBusConnection connect(const QString &name) {
        return QDBusConnection::connectToBus(m_bus.address(), name);
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_bus.isRunning(), "dbus-daemon did not start");
        m_preferences = std::make_unique<Preferences>(m_root.filePath("prefs.conf"));
        auto opened = PersistenceController::open(m_root.filePath("store.sqlite"));
        QVERIFY(opened.ok());
        m_store = std::move(opened.value());
        SurfaceDependencies dependencies;
        dependencies.captureSource = std::make_shared<FakeCaptureSource>();
        dependencies.store = m_store.get();
        dependencies.preferences = m_preferences.get();
        m_surface = std::make_unique<Surface>(dependencies);
        QVERIFY(QDir().mkpath(m_root.filePath("work")));
        QVERIFY(chooseWorkingFolder(*m_preferences, m_root.filePath("work")));
        m_status = std::make_unique<RecordingStatus>(*m_surface, *m_store, *m_preferences);
    }
    void cleanupTestCase() {
        m_status.reset();
        m_surface.reset();
        m_store.reset();
    }

    void stopsByThemselvesAreTold() {
        NotificationsStandIn standIn;
        QDBusConnection service = connect("service");
        QVERIFY(service.registerObject(DesktopNotifier::objectPath, &standIn,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(DesktopNotifier::serviceName));
        DesktopNotifier notifier(connect("notifier"));
        notifier.followStops(*m_status);
        QSignalSpy sent(&notifier, &DesktopNotifier::sent);

        // The user's own stop is no news.
        m_surface->start(0);
        m_surface->stop();
        // The desktop takes the permission back.
        m_surface->start(0);
        m_surface->stop();
        emit m_surface->stoppedByFailure(
            Failure{QStringLiteral("The desktop took back the permission to share the screen.")});
        QVERIFY(sent.wait(10000));
        QCOMPARE(standIn.calls.size(), 1);
        const NotificationsStandIn::Call call = standIn.calls.first();
        QCOMPARE(call.application, QStringLiteral("Kestrova"));
        QCOMPARE(call.summary, QStringLiteral("Kestrova stopped recording"));
        QCOMPARE(call.body, QStringLiteral("The desktop took back the permission to share the "
                                           "screen. Open Kestrova to start recording again."));
        QCOMPARE(call.hints.value("desktop-entry").toString(),
                 QStringLiteral("app.kestrova.Kestrova"));
        QCOMPARE(sent.first().first().toUInt(), 1u);

        // A stop because the folder is gone says so, with the fix.
        QVERIFY(QDir(m_root.filePath("work")).removeRecursively());
        m_surface->start(0);
        m_surface->stop();
        emit m_surface->stoppedByFailure(Failure{QStringLiteral("The capture folder is gone.")});
        QVERIFY(sent.wait(10000));
        QCOMPARE(standIn.calls.size(), 2);
        QCOMPARE(standIn.calls.last().body,
                 QStringLiteral("The capture folder is gone. Choose the folder again, or another "
                                "one. Open Kestrova to start recording again."));
        // The stand-in leaves its path as it is destroyed.
        service.unregisterService(DesktopNotifier::serviceName);
    }

    // The first close to the tray tells that Kestrova runs on and how to
    // quit; later closes, even after a restart, say nothing.
    void closingToTrayIsToldOnce() {
        NotificationsStandIn standIn;
        QDBusConnection service = connect("tray-service");
        QVERIFY(service.registerObject(DesktopNotifier::objectPath, &standIn,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(DesktopNotifier::serviceName));
        m_preferences->remove(prefkeys::toldAboutClosingToTray);
        m_surface->start(0);
        {
            DesktopNotifier notifier(connect("tray-notifier"));
            QSignalSpy sent(&notifier, &DesktopNotifier::sent);
            notifier.closedToTray(*m_preferences, *m_status);
            QVERIFY(sent.wait(10000));
            notifier.closedToTray(*m_preferences, *m_status);
        }
        m_surface->stop();
        Preferences reread(m_root.filePath("prefs.conf"));
        DesktopNotifier later(connect("tray-notifier-2"));
        QSignalSpy sentLater(&later, &DesktopNotifier::sent);
        later.closedToTray(reread, *m_status);
        // Calls on one connection arrive in order: once this marker is in,
        // anything the close had sent would be too.
        later.notify(QStringLiteral("marker"), QString());
        QVERIFY(sentLater.wait(10000));
        QCOMPARE(standIn.calls.size(), 2);
        QCOMPARE(standIn.calls.last().summary, QStringLiteral("marker"));
        QCOMPARE(standIn.calls.first().summary, QStringLiteral("Kestrova is still recording"));
        QVERIFY(standIn.calls.first().body.contains(QStringLiteral("To quit")));
        // The stand-in leaves its path as it is destroyed.
        service.unregisterService(DesktopNotifier::serviceName);
    }

    // No notification service: the failure is reported, nothing waits.
    void aMissingServiceIsReported() {
        DesktopNotifier notifier(connect("lonely"));
        QSignalSpy failed(&notifier, &DesktopNotifier::failed);
        notifier.notify(QStringLiteral("Kestrova stopped recording"), QStringLiteral("why"));
        QVERIFY(failed.wait(10000));
        QVERIFY(!failed.first().first().toString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "tst_desktopnotifier.moc"
