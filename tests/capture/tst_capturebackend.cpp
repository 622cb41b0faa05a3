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
        // Whether the session's compositor offers wlroots screen copy, and
        // whether it may be asked at all (a forced choice must not connect).
        QTest::addColumn<bool>("screenCopy");
        QTest::addColumn<bool>("probed");
        using K = CaptureBackendKind;
        QTest::newRow("X11 session")
            << QStringList{"DISPLAY=:0", "XDG_SESSION_TYPE=x11"} << QString() << K::x11
            << "X11 session (DISPLAY=:0)" << true << false;
        // XWayland sets DISPLAY too; it would record black.
        QTest::newRow("Wayland session type")
            << QStringList{"DISPLAY=:0", "XDG_SESSION_TYPE=wayland"} << QString() << K::portal
            << "Wayland session (XDG_SESSION_TYPE=wayland)" << false << true;
        QTest::newRow("Wayland display only")
            << QStringList{"DISPLAY=:1", "WAYLAND_DISPLAY=wayland-1"} << QString() << K::portal
            << "Wayland session (WAYLAND_DISPLAY=wayland-1)" << false << true;
        QTest::newRow("tty session with a Wayland display")
            << QStringList{"XDG_SESSION_TYPE=tty", "WAYLAND_DISPLAY=wayland-0"} << QString()
            << K::portal << "Wayland session (WAYLAND_DISPLAY=wayland-0)" << false << true;
        QTest::newRow("nothing at all") << QStringList{} << QString() << K::x11
                                        << "no Wayland session and no DISPLAY" << false << false;
        QTest::newRow("environment forces X11 on Wayland")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "KESTROVA_CAPTURE=x11"} << QString()
            << K::x11 << "KESTROVA_CAPTURE=x11" << true << false;
        QTest::newRow("environment forces the portal on X11")
            << QStringList{"DISPLAY=:0", "KESTROVA_CAPTURE=portal"} << QString() << K::portal
            << "KESTROVA_CAPTURE=portal" << false << false;
        QTest::newRow("option beats environment")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "KESTROVA_CAPTURE=portal"}
            << QStringLiteral("x11") << K::x11 << "--backend x11" << true << false;
        QTest::newRow("option beats a bad environment value")
            << QStringList{"KESTROVA_CAPTURE=gnome"} << QStringLiteral("portal") << K::portal
            << "--backend portal" << true << false;
        // A wlroots compositor (sway, Hyprland) copies its outputs itself.
        QTest::newRow("sway session")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-1"} << QString()
            << K::wlroots << "the compositor offers wlroots screen copy (WAYLAND_DISPLAY=wayland-1)"
            << true << true;
        QTest::newRow("wlroots compositor without a session type")
            << QStringList{"DISPLAY=:1", "WAYLAND_DISPLAY=/run/user/1000/wayland-1"} << QString()
            << K::wlroots
            << "the compositor offers wlroots screen copy "
               "(WAYLAND_DISPLAY=/run/user/1000/wayland-1)"
            << true << true;
        QTest::newRow("Wayland session type, default socket")
            << QStringList{"XDG_SESSION_TYPE=wayland"} << QString() << K::wlroots
            << "the compositor offers wlroots screen copy (WAYLAND_DISPLAY=wayland-0)" << true
            << true;
        QTest::newRow("portal asked for on sway")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-1"}
            << QStringLiteral("portal") << K::portal << "--backend portal" << true << false;
        QTest::newRow("environment asks for the portal on sway")
            << QStringList{"WAYLAND_DISPLAY=wayland-1", "KESTROVA_CAPTURE=portal"} << QString()
            << K::portal << "KESTROVA_CAPTURE=portal" << true << false;
        QTest::newRow("wlroots forced where the compositor does not offer it")
            << QStringList{"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"}
            << QStringLiteral("wlroots") << K::wlroots << "--backend wlroots" << false << false;
        QTest::newRow("environment forces wlroots")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "KESTROVA_CAPTURE=wlroots"} << QString()
            << K::wlroots << "KESTROVA_CAPTURE=wlroots" << false << false;
    }
    void choosesFromTheSession() {
        QFETCH(QStringList, environment);
        QFETCH(QString, requested);
        QFETCH(CaptureBackendKind, kind);
        QFETCH(QString, reason);
        QFETCH(bool, screenCopy);
        QFETCH(bool, probed);
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        QStringList asked;
        auto choice = chooseCaptureBackend(
            env, requested.isEmpty() ? std::nullopt : std::optional<QString>(requested),
            [&](const QString &waylandDisplay) {
                asked << waylandDisplay;
                return screenCopy;
            });
        QVERIFY(choice);
        QCOMPARE(asked.size(), probed ? 1 : 0);
        if (probed)
            QCOMPARE(asked.first(), env.value(QStringLiteral("WAYLAND_DISPLAY")));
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
        QTest::newRow("option")
            << QStringList{} << QStringLiteral("wayland")
            << "the capture backend must be 'x11', 'portal' or 'wlroots', not 'wayland'";
        QTest::newRow("environment")
            << QStringList{"KESTROVA_CAPTURE=X11"} << QString()
            << "KESTROVA_CAPTURE: the capture backend must be 'x11', 'portal' or 'wlroots', not "
               "'X11'";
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
