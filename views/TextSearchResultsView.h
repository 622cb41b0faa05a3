#pragma once

#include "textindex/TextSearch.h"
#include "views/LatestRequestWorker.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QStringListModel;
class QPushButton;

namespace kestrova {

class CapturePreview;

// The captures whose text matches what is typed in the toolbar's search
// field, as the user types: a thumbnail, the time, the application and the
// matching line with the words highlighted, newest first or best match
// first, optionally within a time range or one application. Choosing one
// shows the capture large with the matching lines boxed; from there it opens
// in the scrubber or is dragged out as a file. Searches run on a thread of
// their own with a read-only connection; only the newest query is answered.
class TextSearchResultsView : public QWidget {
    Q_OBJECT
public:
    explicit TextSearchResultsView(QString storePath, QWidget *parent = nullptr);
    ~TextSearchResultsView() override;

    void setQuery(const QString &text);
    QString query() const { return m_query; }

    QListWidget *list() const { return m_list; }
    QLabel *status() const { return m_status; }
    CapturePreview *preview() const { return m_preview; }
    QComboBox *orderPicker() const { return m_order; }
    QComboBox *rangePicker() const { return m_range; }
    QLineEdit *applicationFilter() const { return m_application; }
    const textindex::SearchResults &results() const { return m_results; }
    void choose(int row);

signals:
    // A search has been answered (results() holds it).
    void resultsShown();
    // "Open in Slider" on the chosen capture.
    void openInScrubber(qint64 sliceId, std::optional<qint64> timestamp);

private:
    struct Request {
        textindex::TextQuery query;
        textindex::SearchFilter filter;
    };
    void search();
    void run(quint64 requestId, Request request);
    void showResults(quint64 requestId, const textindex::SearchResults &results,
                     const QString &failure);
    void showThumbnail(quint64 requestId, int row, const QImage &thumbnail);

    QString m_storePath;
    QString m_query;
    textindex::SearchResults m_results;
    textindex::TextQuery m_shownQuery;
    bool m_shownBest = false; // the shown results are ranked, not newest first
    quint64 m_lastRequest = 0;
    QComboBox *m_order = nullptr;
    QComboBox *m_range = nullptr;
    QLineEdit *m_application = nullptr;
    QStringListModel *m_applicationNames = nullptr; // the completer's, main thread
    QLabel *m_status = nullptr;
    QListWidget *m_list = nullptr;
    CapturePreview *m_preview = nullptr;
    QPushButton *m_open = nullptr;
    // Used on the worker thread only.
    std::optional<textindex::TextSearch> m_search;
    std::unique_ptr<LatestRequestWorker<Request>> m_worker; // last: its thread reads the above
};

// A capture shown large with the matching lines boxed; drag it out as a file.
class CapturePreview : public QWidget {
    Q_OBJECT
public:
    explicit CapturePreview(QWidget *parent = nullptr);
    void setCapture(const QUrl &file, const std::vector<QRect> &boxes);
    QUrl file() const { return m_file; }
    bool hasImage() const { return !m_image.isNull(); }
    const std::vector<QRect> &boxes() const { return m_boxes; }
    void startDrag();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QRectF imageArea() const;
    QUrl m_file;
    QImage m_image;
    std::vector<QRect> m_boxes;
    QPoint m_pressAt;
};

} // namespace kestrova
