#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QMainWindow;
class QWidget;

namespace kestrova::textindex {
class TextIndexer;
}

namespace kestrova {

class SearchView;
class TessalyApp;
class WindowSheets;

// The window group: every window shows the main view with the sheets and
// the alert of the application object attached, and runs the start-up step
// and then the review-prompt step each time it comes on screen. Windows
// delete themselves when closed.
class MainScene : public QObject {
    Q_OBJECT
public:
    explicit MainScene(TessalyApp &app, QObject *parent = nullptr);
    ~MainScene() override;

    // Opens and shows one more window of the group.
    SearchView *openWindow();
    // Windows opened from now on show its indexing progress.
    void setTextIndexer(textindex::TextIndexer *indexer) { m_textIndexer = indexer; }
    // Brings the most recently used window to the front, opening one when
    // none is left (the app may live on in the tray). Answers that window.
    SearchView *raiseWindow();
    // The same for another start of the app, with the token the desktop
    // gave that start: Wayland desktops bring a window forward only with one.
    void raiseWindowFor(const QString &activationToken);

    QList<SearchView *> windows() const;
    WindowSheets *sheetsOf(SearchView *window) const;

    // The File menu's everyday actions, for `window`. Problems are told in a
    // message over the window, never by doing nothing.
    void chooseCaptureFolder(QWidget *window);
    void openCaptureFolder(QWidget *window);
    void exportADay(QWidget *window);
    // Help ▸ About's text: the version, the capture folder, the index and the
    // licence.
    QString aboutText() const;
    // The user guide to open: the installed one, else the source tree's.
    static QString guidePath();

signals:
    void windowOpened(kestrova::SearchView *window);

private:
    void addFileMenu(QMainWindow &window);
    void addRecordingMenu(QMainWindow &window);
    void addHelpMenu(QMainWindow &window);
    void addStatusLine(QMainWindow &window);
    void tell(QWidget *window, const QString &text);
    void showFeedbackInvitation();

    TessalyApp &m_app;
    textindex::TextIndexer *m_textIndexer = nullptr;
    QList<QPointer<SearchView>> m_windows;
};

} // namespace kestrova
