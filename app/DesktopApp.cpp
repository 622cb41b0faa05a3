#include "app/commands/Commands.h"

#ifdef KESTROVA_WITH_GUI
#include "BuildConfig.h"
#include "app/DesktopNotifier.h"
#include "app/FolderIdentityPrompt.h"
#include "app/InstanceChannel.h"
#include "app/MainScene.h"
#include "app/TessalyApp.h"
#include "app/TrayIcon.h"
#include "app/commands/RecorderControl.h"
#include "archive/CompactionKeeper.h"
#include "capture/CaptureReconciler.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "export/ExportTimelapse.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"
#include "foundation/RecorderLock.h"
#include "foundation/RecorderState.h"
#include "store/PersistenceController.h"
#include "store/Retention.h"
#include "textindex/TextIndexer.h"
#include "views/SearchView.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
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

// Another process records already. A second desktop app hands over to the
// first one; a terminal recorder must be stopped by the user.
int handOver(const std::optional<RecorderLock::Holder> &holder) {
    const bool anotherDesktopApp = !holder || holder->role == QLatin1String("desktop app");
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
} // namespace
#endif

int runDesktopApp(int argc, char **argv) {
#ifdef KESTROVA_WITH_GUI
    QApplication application(argc, argv);
    registerAppResources();
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationVersion(QString::fromUtf8(build::version));
    QApplication::setDesktopFileName(desktopFileName);
    QIcon icon(QStringLiteral(":/app/kestrova.svg"));
    icon.addFile(QStringLiteral(":/app/kestrova-256.png"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kestrova"), icon));

    std::optional<RecorderLock::Holder> holder;
    std::optional<Failure> lockProblem;
    std::optional<RecorderLock> lock =
        RecorderLock::acquire(RecorderLock::Role::desktopApp, &holder, &lockProblem);
    if (!lock && lockProblem) {
        const QString message = QStringLiteral("Kestrova cannot start: ") + lockProblem->describe();
        std::fprintf(stderr, "kestrova: %s\n", qPrintable(message));
        QMessageBox::critical(nullptr, QStringLiteral("Kestrova"), message);
        return 1;
    }
    if (!lock)
        return handOver(holder);

    QString channelError;
    std::unique_ptr<InstanceChannel> channel =
        InstanceChannel::listen(InstanceChannel::socketPath(), &channelError);
    if (!channel)
        logLine(QStringLiteral("A second start cannot reach this window: ") + channelError);

    PersistenceController &store = PersistenceController::shared();
    Preferences &preferences = Preferences::standard();
    // Captures an earlier run left without a row get one before anything
    // shows the index.
    if (Result<ReconcileReport> reconciled = reconcileCaptures(store, preferences); !reconciled)
        logLine(reconciled.failure().describe());

    // Made before the app and waited for after it: see the end.
    textindex::TextIndexer indexer(store.storePath());
    int status = 0;
    {
        TessalyApp::Options options;
        options.exporter = [](PersistenceController &owner, const QDateTime &day,
                              const QUrl &folder) {
            exportTimelapse(owner, day, folder);
        };
        TessalyApp app(store, preferences, std::move(options));
        MainScene scene(app);
        auto frontWindow = [&scene]() -> QWidget * {
            const QList<SearchView *> windows = scene.windows();
            return windows.isEmpty() ? nullptr : windows.last();
        };
        rebuildWhenIndexReplaced(store, preferences, &app, [frontWindow](const Failure &notice) {
            auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestrova"),
                                        notice.message, QMessageBox::Ok, frontWindow());
            box->setInformativeText(notice.detail);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
        FolderIdentityPrompt folderPrompt(preferences, frontWindow);
        QObject::connect(&app.surface(), &Surface::tickOutcome, &folderPrompt,
                         [&folderPrompt](const TickOutcome &outcome) {
                             if (outcome.kind == TickOutcome::Kind::failed)
                                 folderPrompt.check();
                         });
        // Captures become searchable as they are saved; older ones follow.
        QObject::connect(&app.persistenceController(), &PersistenceController::slicesInserted,
                         &indexer, [&indexer] { indexer.wake(); });
        indexer.start();
        scene.setTextIndexer(&indexer);
        if (channel)
            QObject::connect(channel.get(), &InstanceChannel::raiseRequested, &scene,
                             &MainScene::raiseWindowFor);

        // A terminal recorder refused meanwhile tells whether the app records.
        RecorderState::publish(false);
        QObject::connect(&app.surface(), &Surface::isOnChanged, &app,
                         [](bool on) { RecorderState::publish(on); });

        // Recording that stops by itself is told even with every window closed.
        DesktopNotifier notifier;
        notifier.followStops(app.recordingStatus());
        // `kestrova pause` and `kestrova resume` from a terminal.
        std::unique_ptr<RecorderControl> control =
            RecorderControl::listen(RecorderControl::socketPath(), &channelError);
        if (control)
            QObject::connect(control.get(), &RecorderControl::pauseChanged, &app.surface().gate(),
                             &RecordingGate::refresh);
        else
            logLine(QStringLiteral("kestrova pause cannot reach this window: ") + channelError);

        // Off unless the user set a limit in the settings.
        RetentionKeeper retention(app.persistenceController(), app.preferences());
        retention.start();
        // Off unless the user chose to compact older captures.
        CompactionKeeper compaction(app.persistenceController().storePath(), app.preferences());
        compaction.start();

        std::unique_ptr<TrayIcon> tray;
        if (TrayIcon::isAvailable()) {
            tray = std::make_unique<TrayIcon>(app.surface(), app.recordingStatus(), scene);
            // Closing the last window keeps recording; the tray opens it again.
            QApplication::setQuitOnLastWindowClosed(false);
        }
        scene.openWindow();
        folderPrompt.check();
        status = QApplication::exec();
        RecorderState::withdraw();
        // It winds down while the rest of the app does.
        indexer.requestStop();
    }
    // The text reader runs at idle priority: on a busy machine it may not
    // get the processor for minutes, and quitting must not wait for it. What
    // it writes is in transactions, and a page it had not finished is read
    // at the next start, so ending without it loses nothing.
    if (!indexer.stopWithin(std::chrono::seconds(2))) {
        if (store.pendingCount() > 0)
            (void)store.writePendingNow();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
#else
    (void)argc;
    (void)argv;
    std::fputs("kestrova: this build has no desktop app; see 'kestrova --help'\n", stderr);
    return 1;
#endif
}

} // namespace kestrova
