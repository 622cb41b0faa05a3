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
    , m_zoomLabel(new QLabel(this))
    , m_image(image) {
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
    // Arrows step captures as in the scrubber; the view would only scroll.
    new QShortcut(QKeySequence(Qt::Key_Left), this, [this] { emit stepRequested(-1); });
    new QShortcut(QKeySequence(Qt::Key_Right), this, [this] { emit stepRequested(1); });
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
    m_fitted = false;
    factor = std::clamp(factor, minimumZoom, maximumZoom);
    m_view->setTransform(QTransform::fromScale(factor, factor));
    updateZoomLabel();
}

void ScreenshotViewer::zoomBy(double factor) {
    const double target = std::clamp(zoom() * factor, minimumZoom, maximumZoom);
    const double step = target / zoom();
    m_fitted = false;
    m_view->scale(step, step);
    updateZoomLabel();
}

void ScreenshotViewer::fitToWindow() {
    m_view->fitInView(m_item, Qt::KeepAspectRatio);
    m_fitted = true;
    updateZoomLabel();
}

void ScreenshotViewer::fitUnenlarged() {
    fitToWindow();
    if (zoom() > 1.0)
        m_view->setTransform(QTransform());
    updateZoomLabel();
}

void ScreenshotViewer::setImage(const QImage &image, const QString &title) {
    m_image = image;
    m_item->setPixmap(QPixmap::fromImage(image));
    m_scene->setSceneRect(m_item->boundingRect());
    setWindowTitle(title);
    if (m_fitted)
        fitUnenlarged();
}

void ScreenshotViewer::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (m_fitted)
        fitUnenlarged();
}

void ScreenshotViewer::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    if (m_fitted && isVisible())
        fitUnenlarged();
}

QPointF ScreenshotViewer::centre() const {
    return m_view->mapToScene(m_view->viewport()->rect().center());
}

void ScreenshotViewer::updateZoomLabel() {
    m_zoomLabel->setText(QStringLiteral("%1%").arg(std::lround(zoom() * 100)));
}

bool ScreenshotViewer::eventFilter(QObject *watched, QEvent *event) {
    // The viewport is sized last (after the window and its scroll bars).
    if (watched == m_view->viewport() && event->type() == QEvent::Resize && m_fitted)
        QMetaObject::invokeMethod(this, &ScreenshotViewer::fitUnenlarged, Qt::QueuedConnection);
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
