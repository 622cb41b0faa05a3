// Drives the real `kestrova` binary the way a new user would, on a private X
// server with a window manager, with fresh XDG folders. Keeps a screenshot of
// every step in $KESTROVA_ARTIFACTS_DIR/endtoend/.
#include "XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifndef KESTROVA_BINARY
#error "KESTROVA_BINARY must name the kestrova executable"
#endif

using namespace kestrova;

namespace {

constexpr int stepTimeoutMs = 20000;

// Where, inside the main window's client area, the toolbar's "Daily" segment
// and the day list's first export button sit. Each click is checked by the
// window that follows it.
struct Spot {
    int x;
    int y;
};

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        for (const char *tool : {"openbox", "xdotool", "scrot", "ffprobe"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
        QVERIFY(m_home.isValid());
        m_xvfb = std::make_unique<test::XvfbServer>();
        QVERIFY2(!m_xvfb->display().isEmpty(), "Xvfb did not start");
        // The process state is updated by the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(m_xvfb->isRunning(), stepTimeoutMs);

        const QString root = m_home.path();
        for (const char *folder :
             {"config", "data", "cache", "runtime", "Pictures/Kestrova Shots", "Movies"})
            QVERIFY(QDir().mkpath(root + "/" + folder));
        QFile::setPermissions(root + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", m_xvfb->display());
        m_env.insert("HOME", root);
        m_env.insert("XDG_CONFIG_HOME", root + "/config");
        m_env.insert("XDG_DATA_HOME", root + "/data");
        m_env.insert("XDG_CACHE_HOME", root + "/cache");
        m_env.insert("XDG_RUNTIME_DIR", root + "/runtime");
        m_env.insert("QT_QPA_PLATFORM", "xcb");
        m_env.remove("QT_QPA_PLATFORMTHEME");
        m_env.remove("WAYLAND_DISPLAY");

        const QString ready = root + "/openbox-ready";
        m_windowManager.setProcessEnvironment(m_env);
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.setStandardOutputFile(QProcess::nullDevice());
        m_windowManager.start("openbox", {"--sm-disable", "--startup", "touch '" + ready + "'"});
        QVERIFY(m_windowManager.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), stepTimeoutMs);

        m_artifacts = qEnvironmentVariable("KESTROVA_ARTIFACTS_DIR");
        if (m_artifacts.isEmpty())
            m_artifacts = root + "/artifacts";
        m_artifacts += "/endtoend";
        QVERIFY(QDir().mkpath(m_artifacts));
        QFile::remove(m_artifacts + "/kestrova-output.txt");
    }

    void cleanupTestCase() {
        stopApp();
        if (m_windowManager.state() != QProcess::NotRunning) {
            m_windowManager.terminate();
            m_windowManager.waitForFinished(5000);
        }
        m_xvfb.reset();
    }

    // Without a display the app says so, and how to record from a terminal,
    // instead of aborting with the toolkit's advice to reinstall.
    void withoutADisplayTheAppSaysWhy_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("said");
        QTest::newRow("no display at all") << QString() << "there is no display";
        QTest::newRow("no X server there") << ":987"
                                           << "cannot connect to the display :987";
    }
    void withoutADisplayTheAppSaysWhy() {
        QFETCH(QString, display);
        QFETCH(QString, said);
        QProcessEnvironment env = m_env;
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        QProcess app;
        app.setProcessEnvironment(env);
        app.start(KESTROVA_BINARY, {});
        QVERIFY(app.waitForFinished(stepTimeoutMs));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        const QString error = QString::fromLocal8Bit(app.readAllStandardError());
        QVERIFY2(error.contains(said) && error.contains("kestrova record"), qPrintable(error));
    }

    void firstLaunchAsksForTheFolder() {
        startApp();
        const QString sheet = waitForWindow("^Welcome to Kestrova$");
        QVERIFY(!sheet.isEmpty());
        QVERIFY(waitForLine("Process completed 1 time(s)."));
        screenshot("01-first-launch-onboarding");
        QVERIFY(!m_output.contains("Starting Tessaly"));
        QCOMPARE(storedPreference("showGettingStarted"), QString());

        // The start button has the focus in the sheet; Pick Location is next.
        xdotool({"windowactivate", "--sync", sheet});
        xdotool({"key", "Tab", "space"});
        const QString dialog =
            waitForWindow("^Pick the folder where Kestrova saves your screenshots");
        QVERIFY(!dialog.isEmpty());
        screenshot("02-folder-dialog");
        chooseInFileDialog(dialog, "^Pick location", captureFolder());

        QVERIFY(waitForLine("Updating screen storage url:"));
        QVERIFY(waitForLine("Screenshot storage url, new value:nil"));
        QVERIFY(waitForWindowGone("^Welcome to Kestrova$"));
        QCOMPARE(storedPreference("showGettingStarted"), QStringLiteral("false"));
        QVERIFY(!storedPreference("workingDirectoryBookmark").isEmpty());
    }

    void recordingFillsTheFolder() {
        // Every 3 seconds; two captures show the timer runs.
        QTRY_VERIFY_WITH_TIMEOUT(captures().size() >= 2, stepTimeoutMs);
        screenshot("03-recording");
    }

    void secondStartRaisesTheRunningWindow() {
        QProcess second;
        second.setProcessEnvironment(m_env);
        second.start(KESTROVA_BINARY, {});
        QVERIFY(second.waitForFinished(stepTimeoutMs));
        QCOMPARE(second.exitCode(), 0);
        // Without --verbose its log lines are in the system log, not here.
        const QByteArray said = second.readAllStandardOutput();
        QVERIFY2(said.startsWith("Kestrova is already running") && said.count('\n') == 1,
                 said.constData());
        QCOMPARE(m_app->state(), QProcess::Running);

        // One recorder per user: the terminal recorder is refused meanwhile.
        QProcess recorder;
        recorder.setProcessEnvironment(m_env);
        recorder.start(KESTROVA_BINARY, {"record", "--duration", "1"});
        QVERIFY(recorder.waitForFinished(stepTimeoutMs));
        QCOMPARE(recorder.exitCode(), 1);
        QVERIFY(recorder.readAllStandardError().contains("is running and recording"));
        QCOMPARE(m_app->state(), QProcess::Running);

        // Paused for a while, the app is said to be paused, not recording.
        auto run = [this](const QStringList &arguments) {
            QProcess command;
            command.setProcessEnvironment(m_env);
            command.start(KESTROVA_BINARY, arguments);
            command.waitForFinished(stepTimeoutMs);
            return command.readAllStandardError() + command.readAllStandardOutput();
        };
        run({"pause", "5m"});
        QTRY_VERIFY_WITH_TIMEOUT(run({"record", "--duration", "1"}).contains("is running, paused"),
                                 stepTimeoutMs);
        run({"resume"});
        QTRY_VERIFY_WITH_TIMEOUT(
            run({"record", "--duration", "1"}).contains("is running and recording"), stepTimeoutMs);
    }

    void relaunchOpensTheScrubberAndRecords() {
        const QString window = waitForWindow("^Kestrova — Tutorial$");
        QVERIFY(!window.isEmpty());
        xdotool({"windowactivate", "--sync", window});
        xdotool({"key", "ctrl+q"});
        QVERIFY(m_app->waitForFinished(stepTimeoutMs));
        QCOMPARE(m_app->exitCode(), 0);

        const qsizetype before = captures().size();
        startApp();
        QVERIFY(!waitForWindow("^Kestrova — Scrubber$").isEmpty());
        QVERIFY(waitForLine("Process completed 2 time(s)."));
        QVERIFY(waitForLine("Starting Tessaly"));
        QTRY_VERIFY_WITH_TIMEOUT(captures().size() >= before + 2, stepTimeoutMs);
        screenshot("04-scrubber-after-relaunch");
    }

    void exportTodayFromTheDayList() {
        const QString window = waitForWindow("^Kestrova — Scrubber$");
        QVERIFY(!window.isEmpty());
        xdotool({"windowactivate", "--sync", window});
        clickInWindow(window, dailySegment);
        QVERIFY(!waitForWindow("^Kestrova — Daily$").isEmpty());
        // Entering the day list stops recording; wait for the last tick.
        QVERIFY(waitForLine("Stopping tessaly."));
        const qsizetype shots = settledCaptureCount();
        screenshot("05-day-list");

        // The export button is aligned to the window's right edge.
        clickInWindow(
            window, Spot{windowSize(window).width() - exportButtonFromRightPx, exportButtonTopPx});
        const QString dialogTitle = "^Pick location where your movie";
        const QString dialog = waitForWindow(dialogTitle);
        QVERIFY(!dialog.isEmpty());
        screenshot("06-export-folder-dialog");
        chooseInFileDialog(dialog, dialogTitle, movieFolder());

        QVERIFY(waitForLine("Output Recieved: "));
        QVERIFY(!waitForWindow("^(Creating Timelapse|Timelapse Created)").isEmpty());
        screenshot("07-exporting");
        // The sheet's title follows its state.
        QVERIFY(!waitForWindow("^Timelapse Created", 90000).isEmpty());
        screenshot("08-timelapse-created");

        QCOMPARE(movies().size(), 1);
        QCOMPARE(decodedFrameCount(movies().constFirst()), shots);
    }

    void closingTheSheetResetsIt() {
        const QString sheet = waitForWindow("^Timelapse Created");
        QVERIFY(!sheet.isEmpty());
        // The close button sits in the sheet's top-right corner.
        const QSize size = windowSize(sheet);
        clickInWindow(sheet, Spot{size.width() - 24, 24});
        QVERIFY(waitForLine("TODO cancel export!!"));
        QVERIFY(waitForLine("Sheet is dismissed"));
        QVERIFY(waitForLine("Received a request to stop exporting."));
        QVERIFY(waitForWindowGone("^Timelapse Created"));
        screenshot("09-sheet-closed");

        const QString window = waitForWindow("^Kestrova — Daily$");

        QVERIFY(!window.isEmpty());
        xdotool({"windowactivate", "--sync", window});
        xdotool({"key", "ctrl+q"});
        QVERIFY(m_app->waitForFinished(stepTimeoutMs));
        QCOMPARE(m_app->exitCode(), 0);
    }

private:
    static constexpr Spot dailySegment{114, 39};
    static constexpr int exportButtonFromRightPx = 87;
    static constexpr int exportButtonTopPx = 109;

    QString captureFolder() const { return m_home.filePath("Pictures/Kestrova Shots"); }
    QString movieFolder() const { return m_home.filePath("Movies"); }

    QStringList captures() const {
        return QDir(captureFolder() + "/Kestrova").entryList({"*_screen_1.jpg"}, QDir::Files);
    }

    QStringList movies() const {
        QStringList found;
        for (const QString &name :
             QDir(movieFolder()).entryList({"daily-kestrova_*.mov"}, QDir::Files))
            found << movieFolder() + "/" + name;
        return found;
    }

    // Once recording is off, the count stops changing when the last tick is in.
    qsizetype settledCaptureCount() {
        qsizetype count = captures().size();
        QElapsedTimer quiet;
        quiet.start();
        while (!QTest::qWaitFor([&] { return captures().size() != count; }, 4000)) {
            if (quiet.elapsed() >= 4000)
                break;
        }
        return captures().size();
    }

    qsizetype decodedFrameCount(const QString &movie) {
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie});
        if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
            return -1;
        return probe.readAllStandardOutput().trimmed().toLongLong();
    }

    QString storedPreference(const QString &key) const {
        QFile file(m_home.filePath("config/Kestrova/Kestrova.conf"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QRegularExpression line("^" + QRegularExpression::escape(key) + "=(.*)$",
                                      QRegularExpression::MultilineOption);
        const auto match = line.match(QString::fromUtf8(file.readAll()));
        return match.hasMatch() ? match.captured(1).trimmed() : QString();
    }

    void startApp() {
        stopApp();
        m_output.clear();
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(m_env);
        m_app->setProcessChannelMode(QProcess::MergedChannels);
        connect(m_app.get(), &QProcess::readyReadStandardOutput, this, [this] {
            const QByteArray chunk = m_app->readAllStandardOutput();
            m_output += QString::fromUtf8(chunk);
            QFile log(m_artifacts + "/kestrova-output.txt");
            if (log.open(QIODevice::Append))
                log.write(chunk);
        });
        // Its log lines, which the steps wait on, are on the terminal only
        // when asked for.
        m_app->start(KESTROVA_BINARY, {"--verbose"});
        QVERIFY(m_app->waitForStarted());
    }

    void stopApp() {
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->terminate();
            if (!m_app->waitForFinished(5000)) {
                m_app->kill();
                m_app->waitForFinished(5000);
            }
        }
    }

    bool waitForLine(const QString &text) {
        if (QTest::qWaitFor([&] { return m_output.contains(text); }, stepTimeoutMs))
            return true;
        screenshot("failed-waiting-for-line");
        qWarning("no line \"%s\"; output so far:\n%s", qPrintable(text),
                 qPrintable(m_output.right(2000)));
        return false;
    }

    QString xdotool(const QStringList &arguments, int timeoutMs = stepTimeoutMs) {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start("xdotool", arguments);
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // The id of the first visible window whose title matches `pattern`.
    QString waitForWindow(const QString &pattern, int timeoutMs = stepTimeoutMs) {
        QString id;
        const bool found = QTest::qWaitFor(
            [&] {
                id = xdotool({"search", "--onlyvisible", "--name", pattern}, 5000)
                         .section('\n', 0, 0);
                return !id.isEmpty();
            },
            timeoutMs);
        if (!found) {
            screenshot("failed-waiting-for-window");
            qWarning("no window matching %s; output so far:\n%s", qPrintable(pattern),
                     qPrintable(m_output.right(2000)));
        }
        return id;
    }

    bool waitForWindowGone(const QString &pattern, int timeoutMs = stepTimeoutMs) {
        return QTest::qWaitFor(
            [&] {
                return xdotool({"search", "--onlyvisible", "--name", pattern}, 5000).isEmpty();
            },
            timeoutMs);
    }

    QSize windowSize(const QString &window) {
        const QString geometry = xdotool({"getwindowgeometry", window});
        const auto match = QRegularExpression("Geometry: (\\d+)x(\\d+)").match(geometry);
        return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt())
                                : QSize();
    }

    void clickInWindow(const QString &window, Spot spot) {
        xdotool(
            {"mousemove", "--window", window, QString::number(spot.x), QString::number(spot.y)});
        xdotool({"click", "1"});
    }

    // Types the folder's path into the dialog's name field and confirms.
    // Keys go through XTEST to the focused window: a key sent to a window
    // that closes on the press would leave the key held down in the server.
    void chooseInFileDialog(const QString &dialog, const QString &title, const QString &folder) {
        QVERIFY(!dialog.isEmpty());
        xdotool({"windowactivate", "--sync", dialog});
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "5", folder});
        xdotool({"key", "Return"});
        // A completion popup may take the first Return.
        if (!waitForWindowGone(title, 3000))
            xdotool({"key", "Return"});
        QVERIFY(waitForWindowGone(title));
    }

    void screenshot(const QString &name) {
        QProcess scrot;
        scrot.setProcessEnvironment(m_env);
        scrot.start("scrot", {"--overwrite", m_artifacts + "/" + name + ".png"});
        scrot.waitForFinished(stepTimeoutMs);
    }

    QTemporaryDir m_home;
    std::unique_ptr<test::XvfbServer> m_xvfb;
    QProcess m_windowManager;
    QProcessEnvironment m_env;
    QString m_artifacts;
    std::unique_ptr<QProcess> m_app;
    QString m_output;
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
