#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrova {

// The export progress sheet's content. It keeps no state of its own: the
// owner pushes the five values in and learns through isShowingChanged(false)
// that the close button was pressed. Three states follow from the values:
// preparing (index 0 of 1: spinning indicator), exporting (index line and a
// bar) and created (a movie URL: new title and a "View Movie" button).
class MovieProgressView : public QWidget {
    Q_OBJECT
public:
    // Opens a file with the application the desktop associates with it.
    using UrlOpener = std::function<bool(const QUrl &url)>;

    static constexpr int widthPx = 600;
    static constexpr int heightPx = 400;
    // Resolution of the determinate bar (QProgressBar counts in integers).
    static constexpr int barSteps = 1000;

    explicit MovieProgressView(QWidget *parent = nullptr);

    void setProgress(float progress);
    void setCurrentIndex(qint64 index);
    void setTotalIndicies(qint64 total);
    void setUrl(const std::optional<QUrl> &url);
    // A sentence about the movie itself (made smaller than the captures),
    // shown under the progress and with the result; empty: none.
    void setNote(const QString &note);
    QString noteText() const;
    // Replaces the desktop's opener, e.g. in tests.
    void setUrlOpener(UrlOpener opener);

    float progress() const { return m_progress; }
    qint64 currentIndex() const { return m_currentIndex; }
    qint64 totalIndicies() const { return m_totalIndicies; }
    std::optional<QUrl> url() const { return m_url; }

    // What is on screen, for the owner and for tests.
    QString titleText() const;
    QString statusText() const;
    bool isIndeterminate() const;
    bool isViewMovieVisible() const;
    // Once created: where the movie was written, and why a button did
    // nothing when no program could open the movie or its folder.
    QString locationText() const;
    QString problemText() const;
    QPushButton *showInFolderButton() const { return m_showInFolder; }
    QPushButton *viewMovieButton() const { return m_viewMovie; }
    void showInFolder();

signals:
    // The close button: the owner hides the sheet, which stops the export.
    void isShowingChanged(bool isShowing);

private:
    bool isPreparing() const { return m_currentIndex == 0 && m_totalIndicies == 1; }
    void refresh();
    void viewMovie();

    float m_progress = 0;
    qint64 m_currentIndex = 0;
    qint64 m_totalIndicies = 1;
    std::optional<QUrl> m_url;
    UrlOpener m_opener;

    QLabel *m_title;
    QLabel *m_status;
    QProgressBar *m_bar;
    QPushButton *m_viewMovie;
    QLabel *m_location;
    QPushButton *m_showInFolder;
    QLabel *m_problem;
    QLabel *m_note;
    QPushButton *m_close;
};

} // namespace kestrova
