#include "app/commands/Commands.h"

#ifdef KESTROVA_WITH_GUI
#include "BuildConfig.h"
#include "app/DesktopNotifier.h"
#include "app/FolderIdentityPrompt.h"
#include "app/InstanceChannel.h"
#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/TrayIcon.h"
#include "app/WindowRequests.h"
#include "capture/CaptureBackend.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "export/ExportTimelapse.h"
#include "foundation/DesktopIds.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/RecorderLock.h"
#include "foundation/RecorderState.h"
#include "foundation/SessionBus.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderBus.h"
#include "store/PersistenceController.h"
#include "textindex/TextIndexer.h"
#include "views/SearchView.h"

#include <QApplication>
#include <QDBusMessage>
#include <QIcon>
#include <QMessageBox>
#include <QRegularExpression>

#include <cstddef>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifdef KESTROVA_WITH_GUI
// The app's pictures live in a static library; referencing its initialiser
// keeps the linker from dropping them.
static void registerAppResources() {
    Q_INIT_RESOURCE(AppResources);
}
#endif

namespace kestrova {

#ifdef KESTROVA_WITH_GUI
namespace {
// Matches resources/desktop/app.kestrova.Kestrova.desktop.
const QString desktopFileName = QStringLiteral("app.kestrova.Kestrova");

// A launcher's request, handed to the desktop app that runs.
bool forward(const WindowRequest &request) {
    QDBusConnection bus = existingSessionBus();
    if (!bus.isConnected())
        return false;
    const QString method = request.kind == WindowRequest::Kind::search ? QStringLiteral("Search")
                           : request.kind == WindowRequest::Kind::copyCapture
                               ? QStringLiteral("CopyCapture")
                               : QStringLiteral("ShowCapture");
    QDBusMessage message = QDBusMessage::createMethodCall(
        desktopids::applicationId, desktopids::windowPath, desktopids::windowInterface, method);
    if (request.kind == WindowRequest::Kind::search)
        message.setArguments({request.terms});
    else
        message.setArguments({request.sliceId, request.timestamp});
    message.setAutoStartService(false);
    return bus.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// Another process records already. A second desktop app hands over to the
// first one; a terminal recorder must be stopped by the user.
int handOver(const std::optional<RecorderLock::Holder> &holder,
             const std::optional<WindowRequest> &request) {
    const bool anotherDesktopApp = !holder || holder->role == QLatin1String("desktop app");
    if (anotherDesktopApp && request && forward(*request))
        return 0;
    if (anotherDesktopApp && InstanceChannel::askToRaise(InstanceChannel::socketPath(), 5000,
                                                         qgetenv("XDG_ACTIVATION_TOKEN"))) {
        std::fputs("Kestrova is already running; its window was asked to come to the front.\n",
                   stdout);
        return 0;
    }
    const QString who = holder ? holder->description() : QStringLiteral("another Kestrova");
    const QString message =
        QStringLiteral("Kestrova cannot start: %1 is already recording your screen. Only one "
                       "recorder can run at a time; stop it first (press Ctrl+C in its terminal).")
            .arg(who);
    std::fprintf(stderr, "kestrova: %s\n", qPrintable(message));
    QMessageBox::critical(nullptr, QStringLiteral("Kestrova"), message);
    return 1;
}
// A local X display (":1", ":1.0", "unix:1") answers on its socket; Qt
// would otherwise find out by aborting with advice to reinstall.
bool localXDisplayAnswers(const QString &display) {
    static const QRegularExpression local(QStringLiteral("^(?:unix)?:(\\d+)(?:\\.\\d+)?$"));
    const QRegularExpressionMatch match = local.match(display);
    if (!match.hasMatch())
        return true; // remote or unusual: left to Qt
    const QByteArray path = "/tmp/.X11-unix/X" + match.captured(1).toLatin1();
    for (bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The abstract name starts with a zero byte; the file name does not.
        const std::size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
        const socklen_t length =
            socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(path.size()));
        const bool answered =
            ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        ::close(fd);
        if (answered)
            return true;
    }
    return false;
}

// Why no window can open, said before Qt would abort on it; nothing when a
// display is there (or a platform was chosen that needs none).
std::optional<QString> noDisplayReason(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0)
            return std::nullopt;
    }
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // A list ("wayland;xcb") is tried in order.
    const bool wantsX = platform.isEmpty() || platform.contains(QLatin1String("xcb"));
    const bool wantsWayland = platform.isEmpty() || platform.contains(QLatin1String("wayland"));
    if (!wantsX && !wantsWayland)
        return std::nullopt; // offscreen, vnc, ...: no display needed
    const QString x = qEnvironmentVariable("DISPLAY");
    const bool wayland = wantsWayland && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString advice = QStringLiteral(" Start Kestrova from your desktop session; to record "
                                          "from a terminal without a window, use 'kestrova "
                                          "record'.");
    if (wayland)
        return std::nullopt;
    if (!wantsX || x.isEmpty())
        return QStringLiteral("Kestrova cannot open its window: there is no display (DISPLAY and "
                              "WAYLAND_DISPLAY are not set).") +
               advice;
    if (!localXDisplayAnswers(x))
        return QStringLiteral("Kestrova cannot open its window: it cannot connect to the display "
                              "%1 (is its X server running?).")
                   .arg(x) +
               advice;
    return std::nullopt;
}
} // namespace
#endif

int runDesktopApp(int argc, char **argv) {
#ifdef KESTROVA_WITH_GUI
    if (const std::optional<QString> reason = noDisplayReason(argc, argv)) {
        std::fprintf(stderr, "kestrova: %s\n", qPrintable(*reason));
        return 1;
    }
    // The diagnostic lines (a tick every few seconds) go to the system log,
    // as the terminal recorder's do; `--verbose` shows them on the terminal.
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
            std::memmove(argv + i, argv + i + 1, sizeof(char *) * std::size_t(argc - i));
            --argc;
            break;
        }
    }
    setLogLinesToSystemLog(true);
    setLogLinesToStandardOutput(verbose);
    QApplication application(argc, argv);
    registerAppResources();
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationVersion(QString::fromUtf8(build::version));
    QApplication::setDesktopFileName(desktopFileName);
    // A launcher (GNOME Shell, KRunner) that started the app asks for
    // something to be shown.
    QStringList arguments = QApplication::arguments();
    Result<std::optional<WindowRequest>> request = WindowRequest::takeFrom(arguments);
    if (!request) {
        std::fprintf(stderr, "kestrova: %s\n", qPrintable(request.failure().message));
        return 2;
    }
    QIcon icon(QStringLiteral(":/app/kestrova.svg"));
    icon.addFile(QStringLiteral(":/app/kestrova-256.png"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kestrova"), icon));

    Recorder::LockAttempt claimed = Recorder::claimLock(RecorderLock::Role::desktopApp);
    if (!claimed.lock && claimed.problem) {
        const QString message =
            QStringLiteral("Kestrova cannot start: ") + claimed.problem->describe();
        std::fprintf(stderr, "kestrova: %s\n", qPrintable(message));
        QMessageBox::critical(nullptr, QStringLiteral("Kestrova"), message);
        return 1;
    }
    if (!claimed.lock)
        return handOver(claimed.holder, *request);

    std::unique_ptr<InstanceChannel> channel;
    if (Result<std::unique_ptr<InstanceChannel>> listening =
            InstanceChannel::listen(InstanceChannel::socketPath()))
        channel = std::move(listening).value();
    else
        logLine(QStringLiteral("A second start cannot reach this window: ") +
                listening.failure().message);

    Result<PersistenceController *> store = PersistenceController::openShared();
    if (!store) {
        fatalError(QStringLiteral("Unresolved error %1, {path = %2}")
                       .arg(store.failure().message, PersistenceController::defaultStorePath()));
    }
    // Made before the windows and shut down after them: see the end.
    Recorder recorder(RecorderParts{*store,
                                    &Preferences::standard(),
                                    loadCaptureBackendForSession(),
                                    std::move(claimed.lock),
                                    {}});
    QObject::connect(&recorder, &Recorder::reconcileFailed,
                     [](const Failure &failure) { logLine(failure.describe()); });
    QObject::connect(&recorder, &Recorder::controlUnavailable, [](const QString &error) {
        logLine(QStringLiteral("kestrova pause cannot reach this window: ") + error);
    });
    int status = 0;
    {
        TessalyApp::Options options;
        options.exporter = [](PersistenceController &owner, const QDateTime &day,
                              const QUrl &folder) {
            exportTimelapse(owner, day, folder);
        };
        TessalyApp app(recorder, std::move(options));
        MainScene scene(app);
        auto frontWindow = [&scene]() -> QWidget * {
            const QList<SearchView *> windows = scene.windows();
            return windows.isEmpty() ? nullptr : windows.last();
        };
        QObject::connect(
            &recorder, &Recorder::indexNotice, &app, [frontWindow](const Failure &notice) {
                auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestrova"),
                                            notice.message, QMessageBox::Ok, frontWindow());
                box->setInformativeText(notice.detail);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->open();
            });
        recorder.start();
        // Scripts and launchers reach the recorder on the session bus too.
        std::unique_ptr<RecorderBus> recorderBus = RecorderBus::publishOnSessionBus(recorder);
        FolderIdentityPrompt folderPrompt(recorder.preferences(), frontWindow);
        QObject::connect(&recorder.surface(), &Surface::tickOutcome, &folderPrompt,
                         [&folderPrompt](const TickOutcome &outcome) {
                             if (outcome.kind == TickOutcome::Kind::failed)
                                 folderPrompt.check();
                         });
        scene.setTextIndexer(&recorder.textReader());
        if (channel)
            QObject::connect(channel.get(), &InstanceChannel::raiseRequested, &scene,
                             &MainScene::raiseWindowFor);

        // A terminal recorder refused meanwhile tells whether the app records.
        // Paused for a while is not recording, though the engine stays on.
        Surface &surface = recorder.surface();
        auto publishState = [&surface] {
            RecorderState::publish(surface.isOn() && !surface.gate().pausedUntil());
        };
        publishState();
        QObject::connect(&surface, &Surface::isOnChanged, &app, publishState);
        QObject::connect(&surface.gate(), &RecordingGate::stateChanged, &app, publishState);

        // Recording that stops by itself is told even with every window closed.
        DesktopNotifier notifier;
        notifier.followStops(recorder.status());

        std::unique_ptr<TrayIcon> tray;
        if (TrayIcon::isAvailable()) {
            tray = std::make_unique<TrayIcon>(recorder.surface(), recorder.status(), scene);
            // Closing the last window keeps recording; the tray opens it again.
            QApplication::setQuitOnLastWindowClosed(false);
            notifier.followClosingToTray(recorder.preferences(), recorder.status());
        }
        scene.openWindow();
        WindowRequests requests(scene, **store);
        if (recorderBus && !requests.publish(existingSessionBus()))
            logLine(QStringLiteral("Launchers cannot reach this window over D-Bus."));
        if (*request)
            requests.carryOut(**request);
        folderPrompt.check();
        status = QApplication::exec();
        RecorderState::withdraw();
        // It winds down while the rest of the app does.
        recorder.textReader().requestStop();
    }
    // Quitting waits at most 2 s for the text reader: see Recorder::shutdown.
    if (!recorder.shutdown(std::chrono::seconds(2)).workersStopped)
        Recorder::exitNow(status);
    return status;
#else
    (void)argc;
    (void)argv;
    std::fputs("kestrova: this build has no desktop app; see 'kestrova --help'\n", stderr);
    return 1;
#endif
}

} // namespace kestrova
