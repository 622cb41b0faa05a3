#pragma once

#include <QDialog>
#include <QImage>

class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsView;
class QLabel;

namespace kestrova {

// One screenshot at full size in a window of its own: the wheel (or + and -)
// zooms around the pointer, dragging pans, 0 fits it to the window and 1
// shows it at full size again.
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
    // The image's point at the centre of the view.
    QPointF centre() const;

    static constexpr double minimumZoom = 0.05;
    static constexpr double maximumZoom = 16.0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateZoomLabel();

    QGraphicsScene *m_scene;
    QGraphicsView *m_view;
    QGraphicsPixmapItem *m_item;
    QLabel *m_zoomLabel;
};

} // namespace kestrova
