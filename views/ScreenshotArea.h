#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QUrl>
#include <QWidget>

namespace kestrova {

// The scrubber's image area. Shows one of three things: "Loading image."
// (no image yet, or loading), the image fitted into the area keeping its
// aspect ratio, or "Unable to load this image :/ Contact developer." (or,
// where the reason is the user's to know, such as a damaged archive, that
// reason). While
// an image is shown it is the source of a drag: a drag gesture emits
// dragRequested and the owner performs the drag.
class ScreenshotArea : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, loaded, failed };
    static const QString loadingText;
    static const QString failureText;
    static const QString noCapturesText;

    explicit ScreenshotArea(QWidget *parent = nullptr);

    void showLoading();
    // Nothing to show at all: says so instead of "Loading image.".
    void showNoCaptures();
    void showImage(const QImage &image, const QUrl &file);
    // `why` replaces the generic failure text when it is not empty.
    void showFailure(const QString &why = {});

    State state() const { return m_state; }
    bool showsNoCaptures() const { return m_state == State::loading && m_noCaptures; }
    // The text on screen, empty while an image is shown.
    QString text() const;
    // The file of the image on screen; empty unless state() is loaded.
    QUrl shownFile() const { return m_state == State::loaded ? m_file : QUrl(); }
    const QImage &image() const { return m_image; }
    // The image as it is drawn now, for a drag's preview.
    QPixmap preview(int maxEdge) const;

    QSize sizeHint() const override { return {720, 450}; }
    QSize minimumSizeHint() const override { return {160, 90}; }

signals:
    void dragRequested();
    // A double click on the shown image.
    void openRequested();
    // A context menu asked for over the shown image, at `globalPosition`.
    void menuRequested(const QPoint &globalPosition);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QRect fittedRect() const;

    State m_state = State::loading;
    bool m_noCaptures = false; // with State::loading: there is nothing to load
    QImage m_image;
    QUrl m_file;
    QString m_failure; // shown instead of failureText when set
    QPixmap m_scaled;  // m_image smoothed to the current fitted size
    QPoint m_pressPosition;
    bool m_pressed = false;
};

} // namespace kestrova
