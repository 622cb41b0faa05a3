#include "app/commands/Commands.h"

#include "app/commands/RecordChecks.h"
#include "app/commands/RecorderControl.h"
#include "app/commands/TerminalStatusLine.h"
#include "archive/CompactionKeeper.h"
#include "capture/CaptureBackend.h"
#include "capture/CaptureReconciler.h"
#include "capture/RecordingGate.h"
#include "capture/Surface.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/RecorderLock.h"
#include "foundation/RecorderState.h"
#include "session/SessionMonitor.h"
#include "store/PersistenceController.h"
#include "store/Retention.h"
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
#include <variant>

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

// Answers the options, or the message explaining what is wrong with them.
std::variant<RecordOptions, QString> parseOptions(const QStringList &arguments) {
    RecordOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        QString value;
        if (const qsizetype equals = name.indexOf(QLatin1Char('=')); equals > 0) {
            value = name.mid(equals + 1);
            name = name.left(equals);
        } else if (name == QLatin1String("--interval") || name == QLatin1String("--duration")) {
            if (i + 1 >= arguments.size())
                return QStringLiteral("%1 needs a number of seconds").arg(name);
            value = arguments[++i];
        } else if (name == QLatin1String("--backend")) {
            if (i + 1 >= arguments.size())
                return QStringLiteral("--backend needs x11 or portal");
            value = arguments[++i];
        }
        if (name == QLatin1String("--backend")) {
            auto kind = parseBackendName(value);
            if (!kind)
                return kind.failure().message;
            options.backend = value;
            continue;
        }
        if (name == QLatin1String("--verbose") && value.isEmpty()) {
            options.verbose = true;
            continue;
        }
        bool isNumber = false;
        const double seconds = value.toDouble(&isNumber);
        if (name == QLatin1String("--interval")) {
            const bool allowed =
                isNumber &&
                std::find(std::begin(allowedIntervalsSeconds), std::end(allowedIntervalsSeconds),
                          seconds) != std::end(allowedIntervalsSeconds);
            if (!allowed)
                return QStringLiteral("the interval must be 1, 2, 3, 4, 5 or 10 seconds, not '%1'")
                    .arg(value);
            options.intervalSeconds = seconds;
        } else if (name == QLatin1String("--duration")) {
            if (!isNumber || !(seconds > 0) || !std::isfinite(seconds) || seconds > 1e9)
                return QStringLiteral("the duration must be a positive number of seconds, not '%1'")
                    .arg(value);
            options.durationSeconds = seconds;
        } else {
            return QStringLiteral("unknown option '%1'\nusage: kestrova record [--interval "
                                  "SECONDS] [--duration SECONDS] [--backend x11|portal] "
                                  "[--verbose]")
                .arg(arguments[i]);
        }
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
    auto parsed = parseOptions(arguments);
    if (const auto *message = std::get_if<QString>(&parsed)) {
        printError(*message);
        return 2;
    }
    const RecordOptions options = std::get<RecordOptions>(parsed);

    std::optional<RecorderLock::Holder> holder;
    std::optional<Failure> lockProblem;
    std::optional<RecorderLock> lock =
        RecorderLock::acquire(RecorderLock::Role::terminalRecorder, &holder, &lockProblem);
    if (!lock && lockProblem) {
        printError(QStringLiteral("not recording: ") + lockProblem->describe());
        return 1;
    }
    if (!lock) {
        printError(refusal(holder));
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
    auto opened = PersistenceController::openShared();
    if (const auto *error = std::get_if<QString>(&opened))
        return refuse(Failure{QStringLiteral("The index of captures “%1” can’t be opened.")
                                  .arg(PersistenceController::defaultStorePath()),
                              *error});
    PersistenceController &store = *std::get<PersistenceController *>(opened);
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
    if (choice->kind == CaptureBackendKind::x11) {
        if (Result<void> screen = recordchecks::checkScreen(*backend.captureSource); !screen)
            return refuse(screen.failure());
    }
    if (!installStopSignals()) {
        printError(QStringLiteral("cannot watch for Ctrl+C"));
        return 1;
    }

    // Captures an earlier run left without a row get one now.
    if (Result<ReconcileReport> reconciled = reconcileCaptures(store, preferences); !reconciled)
        printError(reconciled.failure().describe());
    rebuildWhenIndexReplaced(store, preferences, qApp,
                             [](const Failure &notice) { printError(notice.describe()); });
    // Captures become searchable as they are saved (older ones follow).
    textindex::TextIndexer indexer(store.storePath());
    QObject::connect(&store, &PersistenceController::slicesInserted, &indexer,
                     [&indexer] { indexer.wake(); });
    QObject::connect(&indexer, &textindex::TextIndexer::failed, qApp, [](const Failure &failure) {
        printError(QStringLiteral("text search: ") + failure.describe());
    });
    indexer.start();

    SurfaceDependencies dependencies;
    dependencies.captureSource = std::move(backend.captureSource);
    dependencies.focusedApplication = std::move(backend.focusedApplication);
    dependencies.store = &store;
    dependencies.preferences = &preferences;
    Surface surface(dependencies);
    TerminalStatusLine status(surface, store, stderr,
                              ::isatty(STDERR_FILENO) == 1 && !options.verbose);
    // Each new reason is told once, above the status line rather than through it.
    TickFailureReporter failures(
        [&status](const QString &line) { status.printAbove(QStringLiteral("kestrova: ") + line); });
    QObject::connect(&surface, &Surface::tickOutcome, qApp,
                     [&](const TickOutcome &outcome) { failures.report(outcome); });
    // Nothing is captured while the screen is locked or handed to someone else.
    std::unique_ptr<SessionMonitor> session = followSession(surface.gate());
    // `kestrova pause` and `kestrova resume` from another terminal.
    std::unique_ptr<RecorderControl> control =
        RecorderControl::listen(RecorderControl::socketPath());
    if (control)
        QObject::connect(control.get(), &RecorderControl::pauseChanged, &surface.gate(),
                         &RecordingGate::refresh);
    // The user's retention limits apply while recording from a terminal too.
    RetentionKeeper retention(store, preferences);
    retention.start();
    CompactionKeeper compaction(store.storePath(), preferences);
    compaction.start();
    bool stopping = false;
    int exitStatus = 0;
    auto finishWhenIdle = [&] {
        if (stopping && surface.ticksInFlight() == 0) {
            status.finish();
            QCoreApplication::quit();
        }
    };
    // Ticks in flight finish and are saved before the process ends; their
    // saves need this event loop, so it keeps running until they are done.
    auto stopRecording = [&] {
        if (stopping)
            return;
        stopping = true;
        surface.stop();
        QTimer::singleShot(0, qApp, finishWhenIdle);
    };
    QObject::connect(&surface, &Surface::tickFinished, qApp, finishWhenIdle);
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

    if (store.pendingCount() > 0 && !store.writePendingNow())
        printError(QStringLiteral("%1 capture(s) could not be added to the index; their files are "
                                  "saved and will be added at the next start")
                       .arg(store.pendingCount()));
    if (exitStatus == 0 && failures.attemptCount() > 0 && failures.savedCount() == 0) {
        printError(QStringLiteral("no capture could be saved"));
        exitStatus = 1;
    }
    // The text reader runs at idle priority: on a busy machine it may not get
    // the processor for minutes, and Ctrl+C must not wait for it. What it
    // writes is in transactions, and a page it had not finished is read at
    // the next start, so ending without it loses nothing.
    if (!indexer.stopWithin(std::chrono::seconds(2))) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitStatus);
    }
    return exitStatus;
}

} // namespace kestrova
