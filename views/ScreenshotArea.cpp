#include "ScreenshotArea.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

namespace kestrova {

const QString ScreenshotArea::loadingText = QStringLiteral("Loading image.");
const QString ScreenshotArea::noCapturesText = QStringLiteral("No captures yet");
const QString ScreenshotArea::failureText =
    QStringLiteral("Unable to load this image :/ Contact developer.");

ScreenshotArea::ScreenshotArea(QWidget *parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(QStringLiteral("Screenshot"));
}

void ScreenshotArea::showNoCaptures() {
    showLoading();
    m_noCaptures = true;
}

void ScreenshotArea::showLoading() {
    m_state = State::loading;
    m_noCaptures = false;
    m_image = {};
    m_scaled = {};
    m_file.clear();
    setCursor(Qt::ArrowCursor);
    update();
}

void ScreenshotArea::showImage(const QImage &image, const QUrl &file) {
    m_state = State::loaded;
    m_image = image;
    m_file = file;
    m_scaled = {};
    setCursor(Qt::OpenHandCursor);
    update();
}

void ScreenshotArea::showFailure(const QString &why) {
    m_state = State::failed;
    m_failure = why;
    m_image = {};
    m_scaled = {};
    m_file.clear();
    setCursor(Qt::ArrowCursor);
    update();
}

QString ScreenshotArea::text() const {
    switch (m_state) {
    case State::loading:
        return m_noCaptures ? noCapturesText : loadingText;
    case State::failed:
        return m_failure.isEmpty() ? failureText : m_failure;
    case State::loaded:
        break;
    }
    return {};
}

QRect ScreenshotArea::fittedRect() const {
    if (m_image.isNull())
        return {};
    QSize size = m_image.size();
    size.scale(this->size(), Qt::KeepAspectRatio);
    QRect rect(QPoint(0, 0), size);
    rect.moveCenter(this->rect().center());
    return rect;
}

QPixmap ScreenshotArea::preview(int maxEdge) const {
    if (m_image.isNull())
        return {};
    return QPixmap::fromImage(
        m_image.scaled(maxEdge, maxEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ScreenshotArea::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (m_state != State::loaded) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1, Qt::DashLine));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, text());
        return;
    }
    const QRect target = fittedRect();
    if (target.isEmpty())
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = target.size() * ratio;
    if (m_scaled.size() != pixels) {
        // Scaled once per image and size, not on every paint.
        m_scaled = QPixmap::fromImage(
            m_image.size() == pixels
                ? m_image
                : m_image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        m_scaled.setDevicePixelRatio(ratio);
    }
    painter.drawPixmap(target.topLeft(), m_scaled);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(target.adjusted(0, 0, -1, -1));
}

void ScreenshotArea::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    m_scaled = {};
}

void ScreenshotArea::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && m_state == State::loaded &&
        fittedRect().contains(event->position().toPoint())) {
        m_pressed = true;
        m_pressPosition = event->position().toPoint();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ScreenshotArea::mouseMoveEvent(QMouseEvent *event) {
    if (m_pressed && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - m_pressPosition).manhattanLength() >=
            QApplication::startDragDistance()) {
        m_pressed = false;
        emit dragRequested();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void ScreenshotArea::mouseReleaseEvent(QMouseEvent *event) {
    m_pressed = false;
    QWidget::mouseReleaseEvent(event);
}

void ScreenshotArea::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && m_state == State::loaded &&
        fittedRect().contains(event->position().toPoint())) {
        m_pressed = false;
        emit openRequested();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void ScreenshotArea::contextMenuEvent(QContextMenuEvent *event) {
    if (m_state != State::loaded) {
        QWidget::contextMenuEvent(event);
        return;
    }
    emit menuRequested(event->globalPos());
}

} // namespace kestrova
