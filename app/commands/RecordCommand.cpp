#include "app/commands/Commands.h"

#include "app/commands/CommandLine.h"
#include "app/commands/RecordChecks.h"
#include "app/commands/TerminalStatusLine.h"
#include "capture/CaptureBackend.h"
#include "capture/DisplayChoice.h"
#include "capture/Surface.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/RecorderLock.h"
#include "foundation/RecorderState.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderBus.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr double allowedIntervalsSeconds[] = {1, 2, 3, 4, 5, 10};
constexpr double defaultIntervalSeconds = 3;

void printError(const QString &message) {
    std::fprintf(stderr, "kestrova: %s\n", message.toLocal8Bit().constData());
}

struct RecordOptions {
    double intervalSeconds = defaultIntervalSeconds;
    std::optional<double> durationSeconds;
    bool verbose = false; // the log lines on the terminal too
    std::optional<QString> backend;
    std::optional<DisplayChoice> displays; // nothing: the setting
};

// Why the lock is held, in the words of what is true: the desktop app runs
// (recording or paused) and can record by itself; another terminal records.
QString refusal(const std::optional<RecorderLock::Holder> &holder) {
    if (holder && holder->role == QLatin1String("desktop app")) {
        const std::optional<bool> recording = RecorderState::read();
        const QString state = !recording   ? QStringLiteral("is running")
                              : *recording ? QStringLiteral("is running and recording")
                                           : QStringLiteral("is running, paused");
        return QStringLiteral("not recording: the Kestrova desktop app %1 (process %2), and only "
                              "one recorder can run at a time. Record from the app: its "
                              "play/pause switch or the tray menu's Start Recording; or quit it "
                              "to record from this terminal.")
            .arg(state)
            .arg(holder->pid);
    }
    return QStringLiteral("not recording: %1 is already recording")
        .arg(holder ? holder->description() : QStringLiteral("another Kestrova recorder"));
}

constexpr const char recordUsage[] =
    "usage: kestrova record [--interval SECONDS] [--duration SECONDS] "
    "[--backend x11|portal|wlroots] [--displays first|all] [--verbose]";

// Answers the options, or what is wrong with them.
Result<RecordOptions> parseOptions(const QStringList &arguments) {
    CommandLine line(
        {{QStringLiteral("interval"), QStringLiteral("--interval needs a number of seconds")},
         {QStringLiteral("duration"), QStringLiteral("--duration needs a number of seconds")},
         {QStringLiteral("backend"), QStringLiteral("--backend needs x11, portal or wlroots")},
         {QStringLiteral("displays"), QStringLiteral("--displays needs first or all")},
         {QStringLiteral("verbose"), {}}},
        QStringLiteral("unknown option '%1'\n") + QLatin1String(recordUsage));
    if (Result<void> parsed = line.parse(arguments); !parsed)
        return parsed.failure();
    // The command takes no words of its own.
    if (!line.positional().isEmpty())
        return Failure{QStringLiteral("unknown option '%1'\n%2")
                           .arg(line.positional().first(), QLatin1String(recordUsage))};
    RecordOptions options;
    options.verbose = line.isSet(QStringLiteral("verbose"));
    for (const QString &value : line.values(QStringLiteral("backend"))) {
        auto kind = parseBackendName(value);
        if (!kind)
            return kind.failure();
        options.backend = value;
    }
    for (const QString &value : line.values(QStringLiteral("displays"))) {
        auto choice = parseDisplayChoice(value);
        if (!choice)
            return choice.failure();
        options.displays = *choice;
    }
    for (const QString &value : line.values(QStringLiteral("interval"))) {
        bool isNumber = false;
        const double seconds = value.toDouble(&isNumber);
        const bool allowed = isNumber && std::find(std::begin(allowedIntervalsSeconds),
                                                   std::end(allowedIntervalsSeconds),
                                                   seconds) != std::end(allowedIntervalsSeconds);
        if (!allowed)
            return Failure{
                QStringLiteral("the interval must be 1, 2, 3, 4, 5 or 10 seconds, not '%1'")
                    .arg(value)};
        options.intervalSeconds = seconds;
    }
    for (const QString &value : line.values(QStringLiteral("duration"))) {
        bool isNumber = false;
        const double seconds = value.toDouble(&isNumber);
        if (!isNumber || !(seconds > 0) || !std::isfinite(seconds) || seconds > 1e9)
            return Failure{
                QStringLiteral("the duration must be a positive number of seconds, not '%1'")
                    .arg(value)};
        options.durationSeconds = seconds;
    }
    return options;
}

// SIGINT and SIGTERM arrive as a byte on this pipe, read on the main thread.
int signalPipe[2] = {-1, -1};

void onStopSignal(int signalNumber) {
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    // A second Ctrl+C ends the process at once, should a tick hang.
    std::signal(signalNumber, SIG_DFL);
}

bool installStopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace

int runRecordCommand(const QStringList &arguments) {
    const Result<RecordOptions> parsed = parseOptions(arguments);
    if (!parsed) {
        printError(parsed.failure().message);
        return 2;
    }
    const RecordOptions &options = *parsed;

    Recorder::LockAttempt claimed = Recorder::claimLock(RecorderLock::Role::terminalRecorder);
    if (!claimed.lock && claimed.problem) {
        printError(QStringLiteral("not recording: ") + claimed.problem->describe());
        return 1;
    }
    if (!claimed.lock) {
        printError(refusal(claimed.holder));
        return 1;
    }
    Preferences &preferences = Preferences::standard();
    if (PreferenceField<QByteArray>(prefkeys::workingDirectoryBookmark, QByteArray(), preferences)
            .value()
            .isEmpty()) {
        printError(QStringLiteral("no working folder is set; choose one with "
                                  "'kestrova folder PATH'"));
        return 2;
    }
    // Refused up front, with the reason, rather than failing every tick.
    auto refuse = [](const Failure &reason) {
        printError(QStringLiteral("not recording: ") + reason.describe());
        return 1;
    };
    auto choice = chooseCaptureBackend(QProcessEnvironment::systemEnvironment(), options.backend);
    if (!choice) {
        printError(choice.failure().message);
        return 2;
    }
    if (Result<void> folder = recordchecks::checkFolder(preferences); !folder)
        return refuse(folder.failure());
    // Opened here, on the main thread, before the first tick needs it.
    Result<PersistenceController *> opened = PersistenceController::openShared();
    if (!opened)
        return refuse(Failure{QStringLiteral("The index of captures “%1” can’t be opened.")
                                  .arg(PersistenceController::defaultStorePath()),
                              opened.failure().message});
    PersistenceController &store = **opened;
    if (Result<void> index = recordchecks::checkIndex(store); !index)
        return refuse(index.failure());
    // The terminal shows one status line; the log lines go to the system log
    // (and with --verbose to standard output as well).
    setLogLinesToSystemLog(true);
    setLogLinesToStandardOutput(options.verbose);
    CaptureBackend backend = loadCaptureBackend(*choice);
    logLine(backend.description);
    // The portal's screen exists only once the desktop has shared it: its
    // session start is the check, and a refusal ends the recording with why.
    if (choice->kind == CaptureBackendKind::x11 || choice->kind == CaptureBackendKind::wlroots) {
        if (Result<void> screen = recordchecks::checkScreen(*backend.captureSource); !screen)
            return refuse(screen.failure());
    }
    if (!installStopSignals()) {
        printError(QStringLiteral("cannot watch for Ctrl+C"));
        return 1;
    }

    Recorder recorder(
        RecorderParts{&store, &preferences, std::move(backend), std::move(claimed.lock), {}});
    Surface &surface = recorder.surface();
    surface.overrideDisplayChoice(options.displays);
    QObject::connect(&recorder, &Recorder::reconcileFailed,
                     [](const Failure &failure) { printError(failure.describe()); });
    QObject::connect(&recorder, &Recorder::indexNotice,
                     [](const Failure &notice) { printError(notice.describe()); });
    QObject::connect(&recorder, &Recorder::controlUnavailable, [](const QString &error) {
        printError(QStringLiteral("kestrova pause cannot reach this recorder (it still reads the "
                                  "pause at each capture): ") +
                   error);
    });
    QObject::connect(&recorder.textReader(), &textindex::TextIndexer::failed, qApp,
                     [](const Failure &failure) {
                         printError(QStringLiteral("text search: ") + failure.describe());
                     });
    recorder.start();
    // Scripts and launchers reach the recorder on the session bus too.
    std::unique_ptr<RecorderBus> bus = RecorderBus::publishOnSessionBus(recorder);

    TerminalStatusLine status(surface, store, stderr,
                              ::isatty(STDERR_FILENO) == 1 && !options.verbose);
    QObject::connect(&recorder.textReader(), &textindex::TextIndexer::unreadCountChanged, &status,
                     &TerminalStatusLine::setTextBacklog);
    // Each new reason is told once, above the status line rather than through it.
    TickFailureReporter failures(
        [&status](const QString &line) { status.printAbove(QStringLiteral("kestrova: ") + line); });
    QObject::connect(&surface, &Surface::tickOutcome, qApp,
                     [&](const TickOutcome &outcome) { failures.report(outcome); });
    bool stopping = false;
    int exitStatus = 0;
    // Ticks in flight finish and are saved before the process ends.
    auto stopRecording = [&] {
        if (stopping)
            return;
        stopping = true;
        recorder.stopAfterTicks([&status] {
            status.finish();
            QCoreApplication::quit();
        });
    };
    // The screen can no longer be captured (permission refused, sharing
    // stopped, PipeWire gone): say why and end now, with a failure status.
    QObject::connect(&surface, &Surface::stoppedByFailure, qApp, [&](const Failure &reason) {
        status.printAbove(QStringLiteral("kestrova: ") + reason.describe());
        exitStatus = 1;
        stopRecording();
    });

    QSocketNotifier stopSignals(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignals, &QSocketNotifier::activated, qApp, [&] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        stopRecording();
    });
    QTimer duration;
    duration.setSingleShot(true);
    if (options.durationSeconds) {
        QObject::connect(&duration, &QTimer::timeout, qApp, stopRecording);
        duration.start(std::chrono::milliseconds(std::llround(*options.durationSeconds * 1000)));
    }

    std::fprintf(stderr, "Recording a screenshot every %g seconds%s. Press Ctrl+C to stop.\n",
                 options.intervalSeconds, options.durationSeconds ? " for the given duration" : "");
    status.show();
    surface.start(options.intervalSeconds);
    QCoreApplication::exec();
    // Its searches end before the recorder does.
    bus.reset();

    // Ctrl+C must not wait for the idle-priority text reader: see
    // Recorder::shutdown.
    const Recorder::ShutdownReport ended = recorder.shutdown(std::chrono::seconds(2));
    if (ended.pending)
        printError(QStringLiteral("%1 capture(s) could not be added to the index; their files are "
                                  "saved and will be added at the next start")
                       .arg(store.pendingCount()));
    if (exitStatus == 0 && failures.attemptCount() > 0 && failures.savedCount() == 0) {
        printError(QStringLiteral("no capture could be saved"));
        exitStatus = 1;
    }
    if (!ended.workersStopped)
        Recorder::exitNow(exitStatus);
    return exitStatus;
}

} // namespace kestrova
