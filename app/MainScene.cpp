#include "app/MainScene.h"

#include "app/FeedbackInvitation.h"
#include "app/TessalyApp.h"
#include "app/WindowSheets.h"
#include "views/SearchView.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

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

void MainScene::raiseWindow() {
    SearchView *target = nullptr;
    if (auto *active = qobject_cast<SearchView *>(QApplication::activeWindow()))
        target = active;
    for (auto it = m_windows.crbegin(); target == nullptr && it != m_windows.crend(); ++it) {
        if (*it)
            target = it->data();
    }
    if (target == nullptr) {
        openWindow();
        return;
    }
    target->showNormal();
    target->raise();
    target->activateWindow();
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
    QAction *quit = file->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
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
