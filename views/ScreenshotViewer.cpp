#include "ScreenshotViewer.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kestrova {

ScreenshotViewer::ScreenshotViewer(const QImage &image, const QString &title, QWidget *parent)
    : QDialog(parent)
    , m_scene(new QGraphicsScene(this))
    , m_view(new QGraphicsView(m_scene, this))
    , m_item(m_scene->addPixmap(QPixmap::fromImage(image)))
    , m_zoomLabel(new QLabel(this)) {
    setObjectName(QStringLiteral("screenshotViewer"));
    setWindowTitle(title);
    m_item->setTransformationMode(Qt::SmoothTransformation);
    m_view->setObjectName(QStringLiteral("screenshotView"));
    m_view->setDragMode(QGraphicsView::ScrollHandDrag);
    m_view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    m_view->setResizeAnchor(QGraphicsView::AnchorViewCenter);
    m_view->setBackgroundBrush(QColor(40, 40, 40));
    m_view->viewport()->installEventFilter(this);

    auto *fit = new QPushButton(tr("Fit"), this);
    auto *actual = new QPushButton(tr("Actual Size"), this);
    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(tr("Scroll to zoom, drag to move."), this));
    bar->addStretch(1);
    bar->addWidget(m_zoomLabel);
    bar->addWidget(fit);
    bar->addWidget(actual);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(m_view, 1);
    layout->addLayout(bar);
    connect(fit, &QPushButton::clicked, this, &ScreenshotViewer::fitToWindow);
    connect(actual, &QPushButton::clicked, this, [this] { setZoom(1.0); });
    new QShortcut(QKeySequence(Qt::Key_Plus), this, [this] { zoomBy(1.25); });
    new QShortcut(QKeySequence(Qt::Key_Equal), this, [this] { zoomBy(1.25); });
    new QShortcut(QKeySequence(Qt::Key_Minus), this, [this] { zoomBy(0.8); });
    new QShortcut(QKeySequence(Qt::Key_0), this, [this] { fitToWindow(); });
    new QShortcut(QKeySequence(Qt::Key_1), this, [this] { setZoom(1.0); });

    // Full size where the screen allows; the window never outgrows it.
    QSize size = image.size() + QSize(4, 48);
    if (const QScreen *screen = parent ? parent->screen() : this->screen())
        size = size.boundedTo(screen->availableSize() * 0.9);
    resize(size.expandedTo(QSize(320, 240)));
    updateZoomLabel();
}

double ScreenshotViewer::zoom() const {
    return m_view->transform().m11();
}

void ScreenshotViewer::setZoom(double factor) {
    factor = std::clamp(factor, minimumZoom, maximumZoom);
    m_view->setTransform(QTransform::fromScale(factor, factor));
    updateZoomLabel();
}

void ScreenshotViewer::zoomBy(double factor) {
    const double target = std::clamp(zoom() * factor, minimumZoom, maximumZoom);
    const double step = target / zoom();
    m_view->scale(step, step);
    updateZoomLabel();
}

void ScreenshotViewer::fitToWindow() {
    m_view->fitInView(m_item, Qt::KeepAspectRatio);
    updateZoomLabel();
}

QPointF ScreenshotViewer::centre() const {
    return m_view->mapToScene(m_view->viewport()->rect().center());
}

void ScreenshotViewer::updateZoomLabel() {
    m_zoomLabel->setText(QStringLiteral("%1%").arg(std::lround(zoom() * 100)));
}

bool ScreenshotViewer::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_view->viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        const int steps = wheel->angleDelta().y();
        if (steps != 0) {
            zoomBy(std::pow(1.0015, steps));
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace kestrova
