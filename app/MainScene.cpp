#include "app/MainScene.h"

#include "BuildConfig.h"
#include "app/FeedbackInvitation.h"
#include "app/TessalyApp.h"
#include "app/WindowSheets.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/ScreenshotGrabber.h"
#include "capture/Surface.h"
#include "foundation/Bookmark.h"
#include "foundation/WorkingDirectory.h"
#include "store/PersistenceController.h"
#include "views/ActionMessage.h"
#include "views/CaptureFolderChoice.h"
#include "views/DesktopOpener.h"
#include "views/ExportDayDialog.h"
#include "views/RecordingStatusLine.h"
#include "views/RecordingToggle.h"
#include "views/SearchView.h"
#include "views/StorageOutlookWatch.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>

namespace kestrova {

MainScene::MainScene(TessalyApp &app, QObject *parent)
    : QObject(parent)
    , m_app(app) {
    connect(&m_app, &TessalyApp::reviewRequested, this, &MainScene::showFeedbackInvitation);
}

MainScene::~MainScene() {
    for (const QPointer<SearchView> &window : std::as_const(m_windows))
        delete window.data();
}

SearchView *MainScene::openWindow() {
    auto *window = new SearchView(m_app.surface(), m_app.persistenceController());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setTextIndexer(m_textIndexer);
    addFileMenu(*window);
    addRecordingMenu(*window);
    addHelpMenu(*window);
    addStatusLine(*window);
    auto *sheets = new WindowSheets(m_app, *window);
    connect(window, &SearchView::appeared, this, [this, sheets] {
        // Sheets open once the window is mapped, so they attach to it.
        QMetaObject::invokeMethod(sheets, &WindowSheets::sync, Qt::QueuedConnection);
        m_app.runStartupStep();
        m_app.runReviewPromptStep();
    });
    connect(window, &QObject::destroyed, this, [this] {
        m_windows.removeIf([](const QPointer<SearchView> &w) { return w.isNull(); });
    });
    m_windows.append(window);
    emit windowOpened(window);
    window->show();
    return window;
}

void MainScene::raiseWindowFor(const QString &activationToken) {
    // Qt's Wayland window takes the token from the environment when asked to
    // activate, and clears it there; elsewhere it would only linger and be
    // handed on to whatever the app starts.
    if (!activationToken.isEmpty() &&
        QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
    raiseWindow();
}

SearchView *MainScene::raiseWindow() {
    SearchView *target = nullptr;
    if (auto *active = qobject_cast<SearchView *>(QApplication::activeWindow()))
        target = active;
    for (auto it = m_windows.crbegin(); target == nullptr && it != m_windows.crend(); ++it) {
        if (*it)
            target = it->data();
    }
    if (target == nullptr)
        return openWindow();
    target->showNormal();
    target->raise();
    target->activateWindow();
    return target;
}

QList<SearchView *> MainScene::windows() const {
    QList<SearchView *> open;
    for (const QPointer<SearchView> &window : m_windows) {
        if (window)
            open.append(window.data());
    }
    return open;
}

WindowSheets *MainScene::sheetsOf(SearchView *window) const {
    return window != nullptr
               ? window->findChild<WindowSheets *>(QString(), Qt::FindDirectChildrenOnly)
               : nullptr;
}

void MainScene::addFileMenu(QMainWindow &window) {
    QMenu *file = window.menuBar()->addMenu(tr("&File"));
    QAction *newWindow = file->addAction(tr("New Window"));
    newWindow->setObjectName(QStringLiteral("newWindowAction"));
    newWindow->setShortcut(QKeySequence::New);
    connect(newWindow, &QAction::triggered, this, [this] { openWindow(); });
    file->addSeparator();
    QAction *choose = file->addAction(tr("Choose Capture Folder…"));
    choose->setObjectName(QStringLiteral("chooseCaptureFolderAction"));
    connect(choose, &QAction::triggered, this, [this, w = &window] { chooseCaptureFolder(w); });
    QAction *open = file->addAction(tr("Open Capture Folder"));
    open->setObjectName(QStringLiteral("openCaptureFolderAction"));
    connect(open, &QAction::triggered, this, [this, w = &window] { openCaptureFolder(w); });
    QAction *exportDay = file->addAction(tr("Export a Day…"));
    exportDay->setObjectName(QStringLiteral("exportADayAction"));
    exportDay->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    connect(exportDay, &QAction::triggered, this, [this, w = &window] { exportADay(w); });
    file->addSeparator();
    QAction *quit = file->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
}

void MainScene::addRecordingMenu(QMainWindow &window) {
    QMenu *recording = window.menuBar()->addMenu(tr("&Recording"));
    QAction *toggle = recording->addAction(tr("Start or Pause Recording"));
    toggle->setObjectName(QStringLiteral("toggleRecordingAction"));
    toggle->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    connect(toggle, &QAction::triggered, this,
            [this, w = &window] { RecordingToggle::toggle(m_app.surface(), w); });
    QAction *pause = recording->addAction(tr("Pause for 15 Minutes"));
    pause->setObjectName(QStringLiteral("pauseAWhileAction"));
    pause->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    connect(pause, &QAction::triggered, this, [this] {
        m_app.surface().gate().pauseUntil(QDateTime::currentSecsSinceEpoch() + 15 * 60);
    });
    QAction *resume = recording->addAction(tr("Resume Now"));
    resume->setObjectName(QStringLiteral("resumeAction"));
    connect(resume, &QAction::triggered, this, [this] { m_app.surface().gate().resume(); });
}

QString MainScene::guidePath() {
    const QString installed = QString::fromUtf8(build::installedGuide);
    if (QFileInfo::exists(installed))
        return installed;
    // A package installs under a prefix of its own (/usr), whatever the build
    // was configured with: the guide is then beside the program's folder.
    const QString packaged =
        QDir(QCoreApplication::applicationDirPath())
            .absoluteFilePath(QStringLiteral("../share/doc/kestrova/README.md"));
    return QFileInfo::exists(packaged) ? packaged : QString::fromUtf8(build::sourceGuide);
}

QString MainScene::aboutText() const {
    QString folder = tr("not chosen yet");
    if (Result<QUrl> resolved =
            resolveWorkingFolder(m_app.workingDirectoryBookmark(), m_app.preferences()))
        folder = QDir(resolved->toLocalFile()).filePath(QStringLiteral("Kestrova"));
    return tr("Kestrova %1\n\nA screenshot every few seconds, kept on this computer.\n\n"
              "Captures: %2\nIndex: %3\n\nLicence: proprietary; all rights reserved.")
        .arg(QString::fromUtf8(build::version), folder, m_app.persistenceController().storePath());
}

void MainScene::addHelpMenu(QMainWindow &window) {
    QMenu *help = window.menuBar()->addMenu(tr("&Help"));
    QAction *guide = help->addAction(tr("Kestrova Help"));
    guide->setObjectName(QStringLiteral("helpAction"));
    guide->setShortcut(QKeySequence::HelpContents);
    connect(guide, &QAction::triggered, this, [this, w = &window] {
        const QString path = guidePath();
        if (!DesktopOpener::open(QUrl::fromLocalFile(path)))
            tell(w, tr("No program could open the guide “%1”.").arg(path));
    });
    QAction *about = help->addAction(tr("About Kestrova"));
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this,
            [this, w = &window] { QMessageBox::about(w, tr("About Kestrova"), aboutText()); });
}

void MainScene::addStatusLine(QMainWindow &window) {
    auto *line = new RecordingStatusLine(m_app.recordingStatus(), &window);
    window.statusBar()->addWidget(line, 1);
    window.statusBar()->setSizeGripEnabled(false);
    auto *storage =
        new StorageOutlookWatch(m_app.persistenceController(), m_app.preferences(), line);
    connect(storage, &StorageOutlookWatch::changed, line,
            [line, storage] { line->setStorageLine(storage->tooltipLine()); });
    storage->start();
    connect(line, &RecordingStatusLine::fixRequested, this,
            [this, w = &window](RecordingStatus::Fix fix) {
                if (fix == RecordingStatus::Fix::chooseFolder)
                    chooseCaptureFolder(w);
            });
}

void MainScene::tell(QWidget *window, const QString &text) {
    showActionMessage(window, text);
}

void MainScene::chooseCaptureFolder(QWidget *window) {
    const Result<QUrl> chosen = CaptureFolderChoice::chooseAndStore(window, m_app.preferences());
    if (!chosen && !chosen.failure().message.isEmpty())
        tell(window, chosen.failure().message + QLatin1Char(' ') + tr("Pick another folder."));
}

void MainScene::openCaptureFolder(QWidget *window) {
    const QByteArray bookmark = m_app.workingDirectoryBookmark();
    const Bookmark::Resolution resolved = Bookmark::resolve(bookmark);
    const auto *folder = std::get_if<Bookmark::Resolved>(&resolved);
    if (folder == nullptr) {
        tell(window, bookmark.isEmpty()
                         ? tr("No capture folder is chosen yet. Use “Choose Capture Folder…” to "
                              "pick one.")
                         : tr("The capture folder is gone. Use “Choose Capture Folder…” to pick "
                              "it again or another one."));
        return;
    }
    const QString working = folder->folder.toLocalFile();
    const QString capture = QDir(working).filePath(ScreenshotGrabber::captureFolderName);
    const QString target = QFileInfo(capture).isDir() ? capture : working;
    if (!DesktopOpener::open(QUrl::fromLocalFile(target)))
        tell(window, tr("No program could open the folder “%1”.").arg(target));
}

void MainScene::exportADay(QWidget *window) {
    auto *dialog = new ExportDayDialog(m_app.persistenceController(), window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void MainScene::showFeedbackInvitation() {
    QWidget *parent = QApplication::activeWindow();
    if (parent == nullptr && !windows().isEmpty())
        parent = windows().constLast();
    if (parent == nullptr)
        return; // no window to invite from; the version is stored all the same
    auto *invitation = new FeedbackInvitation(parent);
    invitation->show();
}

} // namespace kestrova
