#include "capture/CaptureBackend.h"

#include <QTest>

using namespace kestrova;

Q_DECLARE_METATYPE(CaptureBackendKind)

// Which backend a session gets, and why the log says it got it.
class TestCaptureBackend : public QObject {
    Q_OBJECT
private slots:
    void choosesFromTheSession_data() {
        QTest::addColumn<QStringList>("environment"); // NAME=value
        QTest::addColumn<QString>("requested");       // --backend, empty: none
        QTest::addColumn<CaptureBackendKind>("kind");
        QTest::addColumn<QString>("reason");
        using K = CaptureBackendKind;
        QTest::newRow("X11 session") << QStringList{"DISPLAY=:0", "XDG_SESSION_TYPE=x11"}
                                     << QString() << K::x11 << "X11 session (DISPLAY=:0)";
        // XWayland sets DISPLAY too; it would record black.
        QTest::newRow("Wayland session type")
            << QStringList{"DISPLAY=:0", "XDG_SESSION_TYPE=wayland"} << QString() << K::portal
            << "Wayland session (XDG_SESSION_TYPE=wayland)";
        QTest::newRow("Wayland display only")
            << QStringList{"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-1"} << QString() << K::portal
            << "Wayland session (WAYLAND_DISPLAY=wayland-1)";
        QTest::newRow("tty session with a Wayland display")
            << QStringList{"XDG_SESSION_TYPE=tty", "WAYLAND_DISPLAY=wayland-0"} << QString()
            << K::portal << "Wayland session (WAYLAND_DISPLAY=wayland-0)";
        QTest::newRow("nothing at all")
            << QStringList{} << QString() << K::x11 << "no Wayland session and no DISPLAY";
        QTest::newRow("environment forces X11 on Wayland")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "KESTROVA_CAPTURE=x11"} << QString()
            << K::x11 << "KESTROVA_CAPTURE=x11";
        QTest::newRow("environment forces the portal on X11")
            << QStringList{"DISPLAY=:0", "KESTROVA_CAPTURE=portal"} << QString() << K::portal
            << "KESTROVA_CAPTURE=portal";
        QTest::newRow("option beats environment")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "KESTROVA_CAPTURE=portal"}
            << QStringLiteral("x11") << K::x11 << "--backend x11";
        QTest::newRow("option beats a bad environment value")
            << QStringList{"KESTROVA_CAPTURE=gnome"} << QStringLiteral("portal") << K::portal
            << "--backend portal";
    }
    void choosesFromTheSession() {
        QFETCH(QStringList, environment);
        QFETCH(QString, requested);
        QFETCH(CaptureBackendKind, kind);
        QFETCH(QString, reason);
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        auto choice = chooseCaptureBackend(
            env, requested.isEmpty() ? std::nullopt : std::optional<QString>(requested));
        QVERIFY(choice);
        QCOMPARE(choice->kind, kind);
        QCOMPARE(choice->reason, reason);

        const CaptureBackend backend = loadCaptureBackend(*choice);
        QVERIFY(backend.available);
        QVERIFY(backend.captureSource);
        QVERIFY(backend.focusedApplication);
        QCOMPARE(backend.description,
                 QStringLiteral("Capture backend: %1 (%2)").arg(backendName(kind), reason));
    }

    void refusesUnknownNames_data() {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("message");
        QTest::newRow("option") << QStringList{} << QStringLiteral("wayland")
                                << "the capture backend must be 'x11' or 'portal', not 'wayland'";
        QTest::newRow("environment")
            << QStringList{"KESTROVA_CAPTURE=X11"} << QString()
            << "KESTROVA_CAPTURE: the capture backend must be 'x11' or 'portal', not 'X11'";
    }
    void refusesUnknownNames() {
        QFETCH(QStringList, environment);
        QFETCH(QString, requested);
        QFETCH(QString, message);
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        auto choice = chooseCaptureBackend(
            env, requested.isEmpty() ? std::nullopt : std::optional<QString>(requested));
        QVERIFY(!choice);
        QCOMPARE(choice.failure().message, message);
    }
};

QTEST_GUILESS_MAIN(TestCaptureBackend)
#include "tst_capturebackend.moc"
