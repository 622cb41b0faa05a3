#pragma once

#include <QDialog>
#include <QImage>

class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsView;
class QLabel;

namespace kestrova {

// One screenshot in a window of its own, opened fitted to the window (never
// enlarged): the wheel (or + and -) zooms around the pointer, dragging pans,
// 0 fits it to the window and 1 shows it at full size. The left and right
// arrow keys ask for the capture before or after, which the owner shows
// with setImage().
class ScreenshotViewer : public QDialog {
    Q_OBJECT
public:
    ScreenshotViewer(const QImage &image, const QString &title, QWidget *parent = nullptr);

    // 1.0 is one image pixel per screen pixel.
    double zoom() const;
    void setZoom(double factor);
    void zoomBy(double factor);
    void fitToWindow();
    QGraphicsView *view() const { return m_view; }
    // Another capture in the same window; a fitted view stays fitted.
    void setImage(const QImage &image, const QString &title);
    const QImage &image() const { return m_image; }
    // The image's point at the centre of the view.
    QPointF centre() const;

    static constexpr double minimumZoom = 0.05;
    static constexpr double maximumZoom = 16.0;

signals:
    // -1 for the capture before, +1 for the one after.
    void stepRequested(int direction);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateZoomLabel();
    // Fits, but never beyond one image pixel per screen pixel.
    void fitUnenlarged();

    QGraphicsScene *m_scene;
    QGraphicsView *m_view;
    QGraphicsPixmapItem *m_item;
    QLabel *m_zoomLabel;
    QImage m_image;
    // Until the user zooms, the view follows the window's size.
    bool m_fitted = true;
};

} // namespace kestrova
