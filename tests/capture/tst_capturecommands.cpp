#include "CaptureTestSupport.h"
#include "PrivateBus.h"
#include "RemoveTree.h"
#include "XvfbServer.h"
#ifdef KESTROVA_SESSION_STANDIN
#include "../session/StandIn.h"
#endif

#include "foundation/RecorderLock.h"
#include "foundation/RecorderState.h"
#include "store/PersistenceController.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;
using namespace kestrova::test;

namespace {

struct Run {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

// How long to wait for a recorder's next event before giving up. Generous,
// because a loaded machine is slow; every wait ends as soon as its event
// happens, so a passing run never waits this long.
constexpr int eventBound = 60000;

// A moment in a recording on a terminal: once the terminal shows `awaited`,
// the test does `then`, with the running recorder at hand.
struct Step {
    QByteArray awaited;
    std::function<void(QProcess &recorder)> then;
};

} // namespace

class TestCaptureCommands : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_display;
    // The recorder's buses: none by default, so the desktop this test runs
    // on never pauses it; private ones with the stand-in where a test says.
    QString m_systemBus;
    QString m_sessionBus;

    QString path(const QString &name) const { return m_home->filePath(name); }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                           m_systemBus.isEmpty()
                               ? QStringLiteral("unix:path=") + path(QStringLiteral("no-bus"))
                               : m_systemBus);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           m_sessionBus.isEmpty()
                               ? QStringLiteral("unix:path=") + path(QStringLiteral("no-bus"))
                               : m_sessionBus);
        if (m_display.isEmpty())
            environment.remove(QStringLiteral("DISPLAY"));
        else
            environment.insert(QStringLiteral("DISPLAY"), m_display);
        return environment;
    }

    void start(QProcess &process, const QStringList &arguments) const {
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(KESTROVA_COMMAND_DRIVER), arguments);
    }

    Run run(const QStringList &arguments) const {
        QProcess process;
        start(process, arguments);
        Run result;
        if (!process.waitForFinished(eventBound) || process.exitStatus() != QProcess::NormalExit)
            return result;
        result.exitCode = process.exitCode();
        result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // Runs a recorder with a pseudo-terminal as standard error, taking the
    // steps in turn; answers what the terminal got. A step whose text never
    // shows ends the recorder, and the exit code is then -1.
    QByteArray recordOnTerminal(const QStringList &arguments, int *exitCode,
                                const QList<Step> &steps = {}) const {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return {};
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        QByteArray terminal;
        auto drain = [&] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(master, buffer, sizeof buffer)) > 0)
                terminal.append(buffer, got);
        };
        QProcess recorder;
        recorder.setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
        start(recorder, arguments);
        for (const Step &step : steps) {
            const QDeadlineTimer deadline(eventBound);
            while (!terminal.contains(step.awaited) && !deadline.hasExpired() &&
                   recorder.state() != QProcess::NotRunning) {
                QTest::qWait(20);
                drain();
            }
            if (!terminal.contains(step.awaited)) {
                recorder.kill();
                break;
            }
            step.then(recorder);
        }
        const bool finished = recorder.waitForFinished(eventBound);
        ::close(slave);
        drain();
        ::close(master);
        *exitCode =
            finished && recorder.exitStatus() == QProcess::NormalExit ? recorder.exitCode() : -1;
        if (!recorder.readAllStandardOutput().isEmpty())
            terminal.append("\n(standard output was not empty)");
        return terminal;
    }

    // What a recording left behind: the JPEG files, and the files the store
    // points to.
    void compareStoreWithFolder(const QString &folder, int atLeast) {
        auto opened =
            PersistenceController::open(path(QStringLiteral("data/Kestrova/Tessaly.sqlite")));
        QVERIFY(opened.ok());
        auto store = std::move(opened.value());
        QStringList stored;
        for (const Slice &slice :
             store->slices(std::nullopt, PersistenceController::Order::oldestFirst)) {
            QVERIFY(slice.screenshotUrl());
            stored.append(slice.screenshotUrl()->fileName());
            QCOMPARE(slice.screenshotUrl()->toLocalFile(),
                     folder + QStringLiteral("/Kestrova/") + stored.last());
        }
        QCOMPARE(stored, entries(folder + QStringLiteral("/Kestrova")));
        QVERIFY2(stored.size() >= atLeast, qPrintable(stored.join(' ')));
    }

private slots:
    void init() {
        m_home = std::make_unique<QTemporaryDir>();
        for (const char *name : {"config", "data", "runtime", "work"})
            QVERIFY(QDir().mkpath(path(QString::fromLatin1(name))));
        QVERIFY(QFile::setPermissions(path(QStringLiteral("runtime")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        m_display.clear();
        m_systemBus.clear();
        m_sessionBus.clear();
    }

    // Removed by raw names: a test leaves a folder whose name is not UTF-8.
    void cleanup() {
        m_home->setAutoRemove(false);
        QVERIFY2(removeTree(QFile::encodeName(m_home->path())), qPrintable(m_home->path()));
        m_home.reset();
    }

    void folderIsSetAsTheFirstRunChooserDoes() {
        const Run unset = run({"folder"});
        QCOMPARE(unset.exitCode, 1);
        QVERIFY(unset.standardError.contains(QStringLiteral("no working folder is set")));

        const QString work = path(QStringLiteral("work"));
        const Run set = run({"folder", work});
        QCOMPARE(set.exitCode, 0);
        QVERIFY2(set.standardOutput.contains(QStringLiteral("Screenshots will be saved in ") +
                                             work + QStringLiteral("/Kestrova\n")),
                 qPrintable(set.standardOutput));

        Preferences preferences(path(QStringLiteral("config/Kestrova/Kestrova.conf")));
        QCOMPARE(preferences.storedValue(prefkeys::showGettingStarted), QVariant(false));
        const auto resolved = Bookmark::resolve(
            preferences.storedValue(prefkeys::workingDirectoryBookmark).toByteArray());
        QVERIFY(std::holds_alternative<Bookmark::Resolved>(resolved));
        QCOMPARE(std::get<Bookmark::Resolved>(resolved).folder, QUrl::fromLocalFile(work));

        const Run shown = run({"folder"});
        QCOMPARE(shown.exitCode, 0);
        QCOMPARE(shown.standardOutput, work + QStringLiteral("/Kestrova\n"));

        // A folder not there yet is made, private at each level it made.
        const QString fresh = path(QStringLiteral("home/Pictures/Screens"));
        const Run made = run({"folder", fresh});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(made.standardOutput.contains(QStringLiteral("Created the folder ") + fresh +
                                              QStringLiteral("\nScreenshots will be saved in ") +
                                              fresh + QStringLiteral("/Kestrova\n")),
                 qPrintable(made.standardOutput));
        for (const QString &folder : {path(QStringLiteral("home")), fresh}) {
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
            QCOMPARE(info.st_mode & 07777, mode_t(0700));
        }
        QCOMPARE(run({"folder"}).standardOutput, fresh + QStringLiteral("/Kestrova\n"));
    }

    void folderRefusesWhatIsNotAWritableFolder_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing under a read-only folder") << "locked/missing"
                                                          << "could not be created";
        QTest::newRow("dangling link") << "dangling"
                                       << "does not exist";
        QTest::newRow("plain file") << "file"
                                    << "is not a folder";
        QTest::newRow("read-only folder") << "locked"
                                          << "is not writable";
    }
    void folderRefusesWhatIsNotAWritableFolder() {
        QFETCH(QString, target);
        QFETCH(QString, message);
        QFile file(path(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QDir().mkpath(path(QStringLiteral("locked"))));
        UnwritableFolder locked(path(QStringLiteral("locked")));
        QVERIFY(locked.isReady());
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("dangling"))));

        const Run refused = run({"folder", path(target)});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.standardError.contains(message), qPrintable(refused.standardError));
        Preferences preferences(path(QStringLiteral("config/Kestrova/Kestrova.conf")));
        QVERIFY(!preferences.storedValue(prefkeys::workingDirectoryBookmark).isValid());
        QVERIFY(!preferences.storedValue(prefkeys::showGettingStarted).isValid());
    }

    // Names the system cannot take are said to be what they are.
    void folderNamesTheSystemCannotTakeAreSaidAsSuch() {
        const Run tooLong = run({"folder", path(QString(300, QLatin1Char('x')))});
        QCOMPARE(tooLong.exitCode, 2);
        QVERIFY2(tooLong.standardError.contains("longer than the system allows"),
                 qPrintable(tooLong.standardError));

        // Arguments are bytes; a folder named in Latin-1 is not UTF-8.
        const QByteArray latin1 = QFile::encodeName(path(QStringLiteral("work"))) + "/caf\xe9";
        QCOMPARE(::mkdir(latin1.constData(), 0700), 0);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral("/bin/sh"),
                      {"-c", "exec \"$0\" folder \"$(printf '%s/caf\\351' \"$1\")\"",
                       QStringLiteral(KESTROVA_COMMAND_DRIVER), path(QStringLiteral("work"))});
        QVERIFY(process.waitForFinished(eventBound));
        QCOMPARE(process.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(error.contains("not valid UTF-8"), qPrintable(error));
    }

    // Before recording starts, whatever would make every capture fail is
    // refused with the reason, and nothing is written.
    void recordRefusesWhatWouldFailEveryCapture_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder gone") << "folder gone"
                                     << "is gone (moved or deleted)";
        QTest::newRow("folder is now a file") << "folder is a file"
                                              << "is now a file";
        QTest::newRow("folder replaced") << "folder replaced"
                                         << "another folder took its place";
        QTest::newRow("folder read-only") << "read-only"
                                          << "is read-only";
        QTest::newRow("capture folder is a file") << "capture file"
                                                  << "is in the way";
        QTest::newRow("capture folder is a link") << "capture link"
                                                  << "is a symbolic link";
        QTest::newRow("capture folder of another user") << "capture foreign"
                                                        << "belongs to another user";
        QTest::newRow("index read-only") << "index read-only"
                                         << "index of captures";
        QTest::newRow("no screen") << "no screen"
                                   << "no screen to capture";
        QTest::newRow("no server on the display") << "no server"
                                                  << "cannot connect to the display :987";
    }
    void recordRefusesWhatWouldFailEveryCapture() {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = situation == "no screen"   ? QString()
                    : situation == "no server" ? QStringLiteral(":987")
                                               : server.display();
        const QString work = path(QStringLiteral("work"));
        QCOMPARE(run({"folder", work}).exitCode, 0);
        std::optional<UnwritableFolder> unwritable;
        std::optional<UnwritableFolder> unwritableIndex;
        if (situation == "folder gone") {
            QVERIFY(QDir(work).removeRecursively());
        } else if (situation == "folder is a file") {
            QVERIFY(QDir(work).removeRecursively());
            QFile file(work);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (situation == "folder replaced") {
            QVERIFY(QDir().rename(work, path(QStringLiteral("config/moved"))));
            QVERIFY(QDir().mkpath(work));
        } else if (situation == "read-only") {
            unwritable.emplace(work);
            QVERIFY(unwritable->isReady());
        } else if (situation == "capture file") {
            QFile file(work + "/Kestrova");
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (situation == "capture link") {
            QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(path(QStringLiteral("elsewhere")), work + "/Kestrova"));
        } else if (situation == "capture foreign") {
            if (::geteuid() != 0)
                QSKIP("only root can give a folder to another user");
            QVERIFY(QDir().mkpath(work + "/Kestrova"));
            QCOMPARE(::chown(QFile::encodeName(work + "/Kestrova").constData(), 65534, 65534), 0);
        } else if (situation == "index read-only") {
            // The index exists, then refuses writes.
            auto opened = PersistenceController::open(path("data/Kestrova/Tessaly.sqlite"));
            QVERIFY(opened.ok());
            opened.value().reset();
            unwritableIndex.emplace(path(QStringLiteral("data/Kestrova/Tessaly.sqlite")));
            QVERIFY(unwritableIndex->isReady());
        }

        const Run refused = run({"record", "--interval", "1", "--duration", "3"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.standardError.contains("not recording: ") &&
                     refused.standardError.count(message) == 1,
                 qPrintable(refused.standardError));
        QVERIFY(!refused.standardOutput.contains("Starting Tessaly"));
        if (situation == "capture link")
            QCOMPARE(entries(path(QStringLiteral("elsewhere"))), QStringList());
    }

    // While recording, a failing tick's reason is told once on standard
    // error, however often it recurs; without a single saved capture the
    // command fails.
    void recordTellsEachFailureOnceAndFailsWhenNothingWasSaved() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        const QString work = path(QStringLiteral("work"));
        QCOMPARE(run({"folder", work}).exitCode, 0);

        // Paused from the start: the folder goes after the checks at the
        // start but before any tick could save, however slow the machine.
        QCOMPARE(run({"pause", "2h"}).exitCode, 0);
        QProcess recorder;
        start(recorder, {"record", "--interval", "1", "--verbose"});
        QByteArray output;
        auto seen = [&](const char *text) {
            return (output += recorder.readAllStandardOutput()).count(text);
        };
        QTRY_VERIFY_WITH_TIMEOUT(seen("Recording paused: ") > 0, eventBound);
        QVERIFY(QDir(work).removeRecursively());
        QCOMPARE(run({"resume"}).standardOutput, QStringLiteral("Recording resumed.\n"));
        // Two ticks fail for the same reason.
        QTRY_VERIFY_WITH_TIMEOUT(
            seen("Unable to perform the requests: bookmarkedFolderAccessFailed.") >= 2, eventBound);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(eventBound));
        const QString text = QString::fromLocal8Bit(recorder.readAllStandardError());
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 1);
        QCOMPARE(text.count("is gone (moved or deleted)"), 1);
        QVERIFY2(text.contains("no capture could be saved"), qPrintable(text));
        // The log line stays, with the plain sentence beside it.
        output += recorder.readAllStandardOutput();
        QVERIFY(output.contains("Unable to perform the requests: bookmarkedFolderAccessFailed.\n"
                                "The capture folder "));
    }

    // A kill between a capture file's rename and its row, forced through the
    // crash hook: the next start gives the file its row.
    void captureKilledBeforeItsRowIsIndexedAtTheNextStart() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        const QString work = path(QStringLiteral("work"));
        QCOMPARE(run({"folder", work}).exitCode, 0);

        QProcess killed;
        QProcessEnvironment crashing = environment();
        crashing.insert("KESTROVA_HALT_AFTER_CAPTURE_FILE", "kill");
        killed.setProcessEnvironment(crashing);
        killed.start(QStringLiteral(KESTROVA_COMMAND_DRIVER), {"record", "--interval", "1"});
        QVERIFY(killed.waitForFinished(eventBound));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        const QStringList orphans = entries(work + "/Kestrova");
        QCOMPARE(orphans.size(), 1);
        {
            auto opened = PersistenceController::open(path("data/Kestrova/Tessaly.sqlite"));
            auto &store = opened.value();
            QCOMPARE(store->countSlices(std::nullopt), 0);
        }

        const Run next = run({"record", "--interval", "1", "--duration", "1.5", "--verbose"});
        QCOMPARE(next.exitCode, 0);
        QVERIFY(next.standardOutput.contains(
            "Indexed 1 capture file(s) that had no entry in the index."));
        // The summary counts this run's captures, not the one indexed again.
        const qsizetype taken = next.standardOutput.count("Finished saving screenshot\n");
        QVERIFY2(next.standardError.contains(QStringLiteral("Recorded %1 capture").arg(taken)),
                 qPrintable(next.standardError));
        compareStoreWithFolder(work, 2);
        auto opened = PersistenceController::open(path("data/Kestrova/Tessaly.sqlite"));
        auto &store = opened.value();
        const Slice first =
            store->slices(std::nullopt, PersistenceController::Order::oldestFirst).front();
        QCOMPARE(first.screenshotUrl()->fileName(), orphans.front());
        QCOMPARE(first.metadata->activeApplication, std::nullopt);
    }

    void recordRefusesBadOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("interval 7") << QStringList{"record", "--interval", "7"}
                                    << "the interval must be 1, 2, 3, 4, 5 or 10 seconds";
        QTest::newRow("interval 0") << QStringList{"record", "--interval=0"}
                                    << "the interval must be 1, 2, 3, 4, 5 or 10 seconds";
        QTest::newRow("interval text") << QStringList{"record", "--interval", "fast"}
                                       << "the interval must be 1, 2, 3, 4, 5 or 10 seconds";
        QTest::newRow("interval missing")
            << QStringList{"record", "--interval"} << "--interval needs a number of seconds";
        QTest::newRow("negative duration") << QStringList{"record", "--duration", "-4"}
                                           << "the duration must be a positive number";
        QTest::newRow("unknown option")
            << QStringList{"record", "--fps", "2"} << "unknown option '--fps'";
        QTest::newRow("displays unknown") << QStringList{"record", "--displays", "left"}
                                          << "--displays needs first or all, not 'left'";
        QTest::newRow("displays missing")
            << QStringList{"record", "--displays"} << "--displays needs first or all";
    }
    void recordRefusesBadOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);
        const Run refused = run(arguments);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.standardError.contains(message), qPrintable(refused.standardError));
        QVERIFY(!QFile::exists(path(QStringLiteral("data/Kestrova/Tessaly.sqlite"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("work/Kestrova"))));
    }

    // Two monitors of different heights: the first display, as the setting
    // says, unless `--displays all` asks for the whole desktop for this run.
    void recordChoosesItsDisplays() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QVERIFY(runXrandr(m_display, {"--setmonitor", "left", "160/1x200/1+0+0", "screen"}));
        QVERIFY(runXrandr(m_display, {"--setmonitor", "right", "160/1x100/1+160+0", "none"}));
        const QString work = path(QStringLiteral("work"));
        QCOMPARE(run({"folder", work}).exitCode, 0);
        const auto newestSize = [&]() -> QSize {
            const QFileInfoList files =
                QDir(work + "/Kestrova").entryInfoList({"*.jpg"}, QDir::Files, QDir::Time);
            if (files.isEmpty())
                return {};
            const auto image = decodeJpeg(files.front().absoluteFilePath());
            return image ? QSize(image->width, image->height) : QSize();
        };
        const QList<std::pair<QStringList, QSize>> runs{
            {{}, QSize(160, 200)},
            {{"--displays", "all"}, QSize(320, 200)},
            {{"--displays", "first"}, QSize(160, 200)},
        };
        for (const auto &[options, size] : runs) {
            QVERIFY(QDir(work + "/Kestrova").removeRecursively());
            const Run recorded =
                run(QStringList{"record", "--interval", "1", "--duration", "1.5"} + options);
            QVERIFY2(recorded.exitCode == 0, qPrintable(recorded.standardError));
            QCOMPARE(newestSize(), size);
        }
    }

    void recordWithoutFolderIsRefused() {
        const Run refused = run({"record", "--duration", "1"});
        QCOMPARE(refused.exitCode, 2);
        QVERIFY(refused.standardError.contains(QStringLiteral("no working folder is set")));
    }

    void recordIsRefusedWhileAnotherRecorderRuns() {
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);
        qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("data")).toLocal8Bit());
        std::optional<RecorderLock> app = RecorderLock::acquire(RecorderLock::Role::desktopApp);
        QVERIFY(app);
        // The message says what is true: the app runs, recording or paused,
        // and how to record from it.
        const QString pid = QString::number(QCoreApplication::applicationPid());
        const QList<std::pair<std::optional<bool>, QString>> cases{
            {std::nullopt, "the Kestrova desktop app is running (process " + pid + ")"},
            {true, "the Kestrova desktop app is running and recording (process " + pid + ")"},
            {false, "the Kestrova desktop app is running, paused (process " + pid + ")"},
        };
        for (const auto &[recording, expected] : cases) {
            if (recording)
                RecorderState::publish(*recording);
            const Run refused = run({"record", "--duration", "1"});
            QCOMPARE(refused.exitCode, 1);
            QVERIFY2(refused.standardError.contains(expected), qPrintable(refused.standardError));
            QVERIFY(refused.standardError.contains("Record from the app: its play/pause switch or "
                                                   "the tray menu's Start Recording"));
            QVERIFY(!QFile::exists(path(QStringLiteral("work/Kestrova"))));
        }
        RecorderState::withdraw();
        app.reset();

        // Another terminal recorder is just that.
        std::optional<RecorderLock> other =
            RecorderLock::acquire(RecorderLock::Role::terminalRecorder);
        QVERIFY(other);
        const Run refused = run({"record", "--duration", "1"});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(
            refused.standardError.contains(
                QStringLiteral("the terminal recorder (process %1) is already recording").arg(pid)),
            qPrintable(refused.standardError));
    }

    void recordForADurationSavesEveryCapture() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);

        const Run recorded = run({"record", "--interval", "1", "--duration", "2.5", "--verbose"});
        QCOMPARE(recorded.exitCode, 0);
        // The backend and why it was chosen come first, then that no service
        // here tells of screen locks (this test gives the recorder no bus),
        // then the engine's lines.
        const QString chosen =
            QStringLiteral("Capture backend: x11 (X11 session (DISPLAY=%1))\n").arg(m_display) +
            QStringLiteral("No service here tells whether the screen is locked: recording goes "
                           "on while it is.\n");
        QVERIFY2(recorded.standardOutput.startsWith(chosen + QStringLiteral("Starting Tessaly\n")),
                 qPrintable(recorded.standardOutput.left(200)));
        QVERIFY(recorded.standardOutput.endsWith(QStringLiteral("Stopping tessaly.\n")) ||
                recorded.standardOutput.endsWith(QStringLiteral("Finished saving screenshot\n")));
        // Every capture started was saved, also one still in flight when the
        // time was up. How many fit depends on the machine's load, but the
        // first tick is due before the end.
        const qsizetype started = recorded.standardOutput.count("Starting screenshot capture: ");
        QVERIFY2(started >= 1, qPrintable(recorded.standardOutput));
        QCOMPARE(recorded.standardOutput.count("Finished saving screenshot\n"), started);
        compareStoreWithFolder(path(QStringLiteral("work")), int(started));
        QCOMPARE(entries(path(QStringLiteral("work/Kestrova"))).size(), started);
    }

    // Without --verbose the log lines stay off the terminal; what is left is
    // the summary (elsewhere) or one line redrawn in place (on a terminal).
    void recordShowsOneStatusLine() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);

        const Run quiet = run({"record", "--interval", "1", "--duration", "2.5"});
        QCOMPARE(quiet.exitCode, 0);
        QCOMPARE(quiet.standardOutput, QString());
        const QRegularExpression summary(
            "\nRecorded (\\d+) captures?, last at \\d\\d:\\d\\d:\\d\\d, no failures\\.\\n$");
        const QRegularExpressionMatch match = summary.match(quiet.standardError);
        QVERIFY2(match.hasMatch(), qPrintable(quiet.standardError));
        // The count is what was saved; the first tick is due before the end.
        QVERIFY(match.captured(1).toInt() >= 1);
        QCOMPARE(match.captured(1).toInt(), entries(path(QStringLiteral("work/Kestrova"))).size());
        QVERIFY(!quiet.standardError.contains("\r"));

        // On a terminal: a pseudo-terminal as standard error.
        int exitCode = -1;
        const QByteArray terminal =
            recordOnTerminal({"record", "--interval", "1", "--duration", "2.5"}, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY(!terminal.contains("standard output"));
        // The line starts empty and is redrawn after each capture.
        QVERIFY2(terminal.contains("\r\033[K0 captures, no failures"), terminal.constData());
        QVERIFY(QRegularExpression("\r\033\\[K\\d+ captures?, last at \\d\\d:")
                    .match(QString::fromLocal8Bit(terminal))
                    .hasMatch());
        QVERIFY(!terminal.contains("Recorded "));
        QVERIFY(terminal.endsWith("no failures\r\n"));
    }

    // A failure on a terminal: its reason is told once, on a line of its
    // own, never run into the status line, which counts the failures.
    void recordOnATerminalTellsAFailureAboveTheLine() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        const QString work = path(QStringLiteral("work"));
        QCOMPARE(run({"folder", work}).exitCode, 0);

        // Paused from the start: the folder goes after the checks at the
        // start but before any tick could save, however slow the machine.
        QCOMPARE(run({"pause", "2h"}).exitCode, 0);
        int exitCode = -1;
        const QByteArray terminal = recordOnTerminal(
            {"record", "--interval", "1"}, &exitCode,
            {{"paused: Recording is paused until ",
              [&](QProcess &) {
                  QVERIFY(QDir(work).removeRecursively());
                  QCOMPARE(run({"resume"}).standardOutput, QStringLiteral("Recording resumed.\n"));
              }},
             // Two ticks failed for the same reason; then Ctrl+C.
             {"0 captures, 2 failures", [](QProcess &recorder) {
                  ::kill(pid_t(recorder.processId()), SIGINT);
              }}});
        QVERIFY2(exitCode == 1, terminal.constData());
        QCOMPARE(terminal.count("is gone (moved or deleted)"), 1);
        // Every message starts a line: after a newline, or after the status
        // line was erased.
        qsizetype at = -1;
        while ((at = terminal.indexOf("kestrova: ", at + 1)) >= 0)
            QVERIFY2(at == 0 || terminal[at - 1] == '\n' || terminal.mid(at - 4, 4) == "\r\033[K",
                     terminal.constData());
        QVERIFY2(QRegularExpression("\r\033\\[K0 captures, \\d+ failures?\r\n")
                     .match(QString::fromLocal8Bit(terminal))
                     .hasMatch(),
                 terminal.constData());
        QVERIFY2(terminal.endsWith("kestrova: no capture could be saved\r\n"),
                 terminal.constData());
    }

    void pauseRefusesWhatIsNotADuration_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no duration") << QStringList{"pause"} << "usage: kestrova pause DURATION";
        QTest::newRow("a word") << QStringList{"pause", "soon"} << "is not a duration";
        QTest::newRow("zero") << QStringList{"pause", "0s"} << "at least one second";
        QTest::newRow("too long") << QStringList{"pause", "90d"} << "31 days at most";
        QTest::newRow("resume with an argument")
            << QStringList{"resume", "now"} << "usage: kestrova resume";
    }
    void pauseRefusesWhatIsNotADuration() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run refused = run(arguments);
        QCOMPARE(refused.exitCode, 2);
        QVERIFY2(refused.standardError.contains(message), qPrintable(refused.standardError));
        Preferences preferences(path(QStringLiteral("config/Kestrova/Kestrova.conf")));
        QVERIFY(!preferences.storedValue(QStringLiteral("pausedUntil")).isValid());
    }

    // With no recorder running, `kestrova pause` waits for the next one and
    // `kestrova resume` lifts it.
    void pauseAndResumeWithoutARecorder() {
        const Run alone = run({"pause", "15m"});
        QCOMPARE(alone.exitCode, 0);
        QVERIFY2(alone.standardOutput.startsWith("No recorder is running; when one starts, it "
                                                 "will not record until "),
                 qPrintable(alone.standardOutput));
        QCOMPARE(run({"resume"}).standardOutput,
                 QStringLiteral("No recorder is running; the pause is lifted.\n"));
    }

    // A recorder paused all along tried nothing, so nothing failed: it is
    // not told that no capture could be saved.
    void recordPausedThroughoutHasNoFailure() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);
        QCOMPARE(run({"pause", "2h"}).exitCode, 0);

        const Run paused = run({"record", "--interval", "1", "--duration", "2.5"});
        QCOMPARE(paused.exitCode, 0);
        // The first tick is due before the end; it was skipped.
        const QRegularExpression summary("\\nRecorded 0 captures, paused: Recording is paused "
                                         "until [^\\n]+, no failures\\.\\n$");
        QVERIFY2(summary.match(paused.standardError).hasMatch(), qPrintable(paused.standardError));
        QVERIFY(!paused.standardError.contains("no capture could be saved"));
        QCOMPARE(entries(path(QStringLiteral("work/Kestrova"))), QStringList());
    }

    // A running `kestrova record` stops saving while `kestrova pause` holds
    // it or the screen is locked, says why, and saves again once it is over.
    void recordPausesAndResumes_data() {
        QTest::addColumn<bool>("byLock");
        QTest::addColumn<QByteArray>("pausedLine");
        QTest::newRow("kestrova pause")
            << false << QByteArray("Recording paused: Recording is paused until ");
        QTest::newRow("screen locked")
            << true << QByteArray("Recording paused: The screen is locked.\n");
    }
    void recordPausesAndResumes() {
        QFETCH(bool, byLock);
        QFETCH(QByteArray, pausedLine);
        // Pauses (true) or resumes (false) the running recorder.
        std::function<void(bool)> pause = [this](bool on) {
            if (!on) {
                QCOMPARE(run({"resume"}).standardOutput, QStringLiteral("Recording resumed.\n"));
                return;
            }
            const Run paused = run({"pause", "2h"});
            QVERIFY2(paused.standardOutput.startsWith("Recording paused until "),
                     qPrintable(paused.standardOutput + paused.standardError));
        };
#ifdef KESTROVA_SESSION_STANDIN
        std::optional<PrivateBus> system;
        std::optional<PrivateBus> session;
        std::optional<StandIn> services;
#endif
        if (byLock) {
#ifndef KESTROVA_SESSION_STANDIN
            QSKIP("built without the D-Bus session monitor");
#else
            // Private buses with the stand-in, which locks the screen on request.
            system.emplace();
            session.emplace();
            QVERIFY2(system->isRunning() && session->isRunning(), qPrintable(system->error()));
            services.emplace(system->address(), session->address(), QStringList{"logind", "gnome"});
            QVERIFY(services->isReady());
            m_systemBus = system->address();
            m_sessionBus = session->address();
            pause = [&](bool on) {
                QVERIFY(services->send(on ? "saver-on gnome" : "saver-off gnome"));
            };
#endif
        }
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);

        QProcess recorder;
        start(recorder, {"record", "--interval", "1", "--verbose"});
        QByteArray output;
        auto saw = [&](const char *text) {
            return (output += recorder.readAllStandardOutput()).contains(text);
        };
        if (byLock)
            QTRY_VERIFY_WITH_TIMEOUT(saw("Following screen locks through: "), eventBound);
        QTRY_VERIFY_WITH_TIMEOUT(saw("Finished saving screenshot"), eventBound);
        pause(true);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(saw(pausedLine.constData()), eventBound);
        pause(false);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(saw("Recording resumed.\n"), eventBound);
        output.clear();
        QTRY_VERIFY_WITH_TIMEOUT(saw("Finished saving screenshot"), eventBound);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(eventBound));
        compareStoreWithFolder(path(QStringLiteral("work")), 2);
    }

    // A flood of idle connections to the control socket costs the recorder
    // neither its captures nor its answers: with the usual limit of 1,024
    // descriptors, 1,100 connections that never send anything stay open
    // while it records, and `kestrova pause` is still answered.
    void recordSurvivesAFloodOfIdleConnections() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);
        // This process holds the flood's ends; the recorder gets the usual limit.
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1400)
            QSKIP("this system allows fewer than 1,400 open files");
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1400);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);

        QProcess recorder;
        recorder.setChildProcessModifier([] {
            rlimit usual{};
            ::getrlimit(RLIMIT_NOFILE, &usual);
            usual.rlim_cur = 1024;
            ::setrlimit(RLIMIT_NOFILE, &usual);
        });
        start(recorder, {"record", "--interval", "1", "--verbose"});
        QByteArray output;
        auto saved = [&] {
            output += recorder.readAllStandardOutput();
            return output.count("Finished saving screenshot");
        };
        QTRY_VERIFY_WITH_TIMEOUT(saved() >= 1, eventBound);

        const QByteArray socketPath =
            QFile::encodeName(path(QStringLiteral("data/Kestrova/control.socket")));
        QVERIFY2(QFileInfo::exists(QFile::decodeName(socketPath)), socketPath.constData());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
        std::vector<int> flood;
        auto closeFlood = qScopeGuard([&] {
            for (int fd : flood)
                ::close(fd);
        });
        const timeval connectBound{10, 0};
        for (int i = 0; i < 1100; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            flood.push_back(fd);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectBound, sizeof connectBound);
            QVERIFY2(
                ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
                qPrintable(QStringLiteral("connection %1: %2").arg(i).arg(std::strerror(errno))));
        }
        // Captures go on with the flood open: two more saved.
        const qsizetype before = saved();
        QTRY_VERIFY_WITH_TIMEOUT(saved() >= before + 2, eventBound);
        const Run paused = run({"pause", "5s"});
        QVERIFY2(paused.standardOutput.startsWith("Recording paused until "),
                 qPrintable(paused.standardOutput + paused.standardError));
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += recorder.readAllStandardOutput()).contains("Recording paused: "),
            eventBound);

        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(eventBound));
        output += recorder.readAllStandardOutput();
        const QByteArray errors = recorder.readAllStandardError();
        QVERIFY2(!output.contains("Too many open files") && !errors.contains("Too many open files"),
                 errors.constData());
        QCOMPARE(output.count("Finished saving screenshot"),
                 output.count("Starting screenshot capture: "));
        compareStoreWithFolder(path(QStringLiteral("work")), int(before) + 2);
    }

    // A recorder whose control socket could not be made (a folder in its
    // place) says so, and `kestrova pause` says that a recorder runs but
    // cannot be reached, instead of that none runs; the pause still holds.
    void pauseTellsOfARecorderItCannotReach() {
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);
        QVERIFY(QDir().mkpath(path(QStringLiteral("data/Kestrova/control.socket"))));

        QProcess recorder;
        start(recorder, {"record", "--interval", "1", "--verbose"});
        QByteArray output;
        auto saw = [&](const char *text) {
            return (output += recorder.readAllStandardOutput()).contains(text);
        };
        QTRY_VERIFY_WITH_TIMEOUT(saw("Finished saving screenshot"), eventBound);
        const Run paused = run({"pause", "1h"});
        QCOMPARE(paused.exitCode, 0);
        QVERIFY2(paused.standardOutput.startsWith("Recording paused until ") &&
                     paused.standardOutput.contains(
                         QStringLiteral("The terminal recorder (process %1) is recording but "
                                        "cannot be reached")
                             .arg(recorder.processId())),
                 qPrintable(paused.standardOutput));
        QTRY_VERIFY_WITH_TIMEOUT(saw("Recording paused: Recording is paused until "), eventBound);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(eventBound));
        QVERIFY(
            recorder.readAllStandardError().contains("kestrova pause cannot reach this recorder"));
    }

    // Ctrl+C or a polite kill: ticks in flight are saved, then a clean exit.
    void recordStopsCleanlyOnSignal_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void recordStopsCleanlyOnSignal() {
        QFETCH(int, signalNumber);
        XvfbServer server({.width = 320, .height = 200, .depth = 24, .extraArguments = {}});
        QVERIFY(!server.display().isEmpty());
        m_display = server.display();
        QCOMPARE(run({"folder", path(QStringLiteral("work"))}).exitCode, 0);

        QProcess recorder;
        start(recorder, {"record", "--interval", "1", "--verbose"});
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += recorder.readAllStandardOutput()).contains("Finished saving screenshot"),
            eventBound);
        QCOMPARE(::kill(pid_t(recorder.processId()), signalNumber), 0);
        QVERIFY(recorder.waitForFinished(eventBound));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);
        output += recorder.readAllStandardOutput();
        QVERIFY(output.contains("Stopping tessaly.\n"));
        compareStoreWithFolder(path(QStringLiteral("work")), 1);
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    TestCaptureCommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturecommands.moc"
