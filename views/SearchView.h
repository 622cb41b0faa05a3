#pragma once

#include "foundation/NotificationCenter.h"
#include "foundation/Preferences.h"
#include "views/ViewMode.h"

#include <QMainWindow>

#include <optional>

class QAction;
class QToolButton;

namespace kestrova {

class DisplayModePicker;
class PersistenceController;
class Surface;
class TextSearchField;
class TextSearchResultsView;
namespace textindex {
class TextIndexer;
}

// The main window: the current mode's view as central widget, the window
// title of that mode, and a toolbar with the mode picker, the recording
// switch and the contact button.
//
// Every appearance (show) applies the starting-mode rule: `alltime` once the
// tutorial has been viewed, `tutorial` before. Every mode change builds a
// fresh view of the new mode; entering `days` stops recording. `surface` and
// `store` must outlive the window.
class SearchView : public QMainWindow {
    Q_OBJECT
public:
    SearchView(Surface &surface, PersistenceController &store, QWidget *parent = nullptr);
    ~SearchView() override;

    ViewMode mode() const { return m_mode; }
    // What the picker does when the user picks a segment.
    void setMode(ViewMode mode);

    // The toolbar controls, for the shell and for tests.
    DisplayModePicker *modePicker() const { return m_picker; }
    QToolButton *recordingSwitch() const { return m_recordingSwitch; }
    QToolButton *contactButton() const { return m_contactButton; }
    TextSearchField *textSearchField() const { return m_textSearchField; }
    // Shown over the mode's view while the search field holds text.
    TextSearchResultsView *textSearchResults() const { return m_textSearchResults; }
    // Indexing progress shows beside the search field.
    void setTextIndexer(textindex::TextIndexer *indexer);

    // The scrubber at the capture of `timestamp` (a launcher's choice).
    void showCaptureAt(qint64 timestamp) { openInScrubber(timestamp); }
    // The search field holding `text`, its results shown, ready to type on.
    void searchFor(const QString &text);

    // The mailto: link the contact button opens.
    static QUrl contactUrl();

signals:
    // Emitted on every show (each appearance), after the starting-mode rule ran.
    void appeared();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildContent();
    void toggleRecording();
    void updateRecordingSwitch();
    void showTextSearch(const QString &text);
    void openInScrubber(std::optional<qint64> timestamp);

    Surface &m_surface;
    PersistenceController &m_store;
    PreferenceField<bool> m_hasViewedTutorial;
    ViewMode m_mode = ViewMode::alltime;
    bool m_contentBuilt = false;
    DisplayModePicker *m_picker = nullptr;
    QToolButton *m_recordingSwitch = nullptr;
    QToolButton *m_contactButton = nullptr;
    // The width the contact button's words take; while the toolbar is too
    // narrow for them the button shows its icon alone, never a "»" menu.
    int m_contactWordsWidth = 0;
    void fitToolbar();
    TextSearchField *m_textSearchField = nullptr;
    TextSearchResultsView *m_textSearchResults = nullptr;
    ScopedObserver m_movieCreatedObserver;
};

} // namespace kestrova
