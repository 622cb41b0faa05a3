#include "MovieProgressView.h"

#include "foundation/Log.h"

#include <QDesktopServices>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {
// A gray circle with a cross, drawn here so it looks the same under any icon
// theme (or none).
QIcon grayCircledCross(int sizePx) {
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(sizePx, sizePx) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(128, 128, 128), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF circle(1.5, 1.5, sizePx - 3.0, sizePx - 3.0);
    painter.drawEllipse(circle);
    const qreal inset = sizePx * 0.33;
    painter.drawLine(QPointF(inset, inset), QPointF(sizePx - inset, sizePx - inset));
    painter.drawLine(QPointF(sizePx - inset, inset), QPointF(inset, sizePx - inset));
    return QIcon(pixmap);
}
} // namespace

MovieProgressView::MovieProgressView(QWidget *parent)
    : QWidget(parent)
    , m_opener([](const QUrl &url) { return QDesktopServices::openUrl(url); })
    , m_title(new QLabel(this))
    , m_status(new QLabel(this))
    , m_bar(new QProgressBar(this))
    , m_viewMovie(new QPushButton(QStringLiteral("View Movie"), this))
    , m_close(new QPushButton(this)) {
    setFixedSize(widthPx, heightPx);

    m_title->setObjectName(QStringLiteral("title"));
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setAlignment(Qt::AlignCenter);
    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(widthPx * 2 / 3);
    m_viewMovie->setObjectName(QStringLiteral("viewMovie"));

    m_close->setObjectName(QStringLiteral("close"));
    m_close->setIcon(grayCircledCross(24));
    m_close->setIconSize(QSize(24, 24));
    m_close->setFlat(true);
    m_close->setToolTip(tr("Close"));
    m_close->setAccessibleName(tr("Close"));
    m_close->setFixedSize(32, 32);

    auto *stack = new QVBoxLayout(this);
    stack->addStretch();
    stack->addWidget(m_title, 0, Qt::AlignHCenter);
    stack->addWidget(m_status, 0, Qt::AlignHCenter);
    stack->addWidget(m_bar, 0, Qt::AlignHCenter);
    stack->addWidget(m_viewMovie, 0, Qt::AlignHCenter);
    stack->addStretch();

    connect(m_viewMovie, &QPushButton::clicked, this, &MovieProgressView::viewMovie);
    // The owner's dismissal (reset, stop request) follows the button's own line.
    connect(m_close, &QPushButton::clicked, this, [this] {
        logLine(QStringLiteral("TODO cancel export!!"));
        emit isShowingChanged(false);
    });
    refresh();
}

void MovieProgressView::setProgress(float progress) {
    m_progress = progress;
    refresh();
}

void MovieProgressView::setCurrentIndex(qint64 index) {
    m_currentIndex = index;
    refresh();
}

void MovieProgressView::setTotalIndicies(qint64 total) {
    m_totalIndicies = total;
    refresh();
}

void MovieProgressView::setUrl(const std::optional<QUrl> &url) {
    m_url = url;
    refresh();
}

void MovieProgressView::setUrlOpener(UrlOpener opener) {
    m_opener = std::move(opener);
}

QString MovieProgressView::titleText() const {
    return m_url ? QStringLiteral("Timelapse Created 🎉") : QStringLiteral("Creating Timelapse");
}

QString MovieProgressView::statusText() const {
    if (isPreparing())
        return QStringLiteral("Preparing canvas for export (~1 minute)");
    return QStringLiteral("Index %1 of %2 exporting...").arg(m_currentIndex).arg(m_totalIndicies);
}

bool MovieProgressView::isIndeterminate() const {
    return isPreparing();
}

bool MovieProgressView::isViewMovieVisible() const {
    return m_url.has_value();
}

void MovieProgressView::refresh() {
    m_title->setText(titleText());
    m_status->setText(statusText());
    if (isIndeterminate()) {
        // A 0..0 range is how Qt styles draw a busy (spinning) indicator.
        m_bar->setRange(0, 0);
    } else {
        m_bar->setRange(0, barSteps);
        // A malformed progress pair (total 0) gives NaN or infinity; show the
        // nearest sensible bar instead of an undefined integer conversion.
        const double fraction =
            std::isfinite(m_progress) ? std::clamp(double(m_progress), 0.0, 1.0) : 0.0;
        m_bar->setValue(int(std::lround(fraction * barSteps)));
    }
    m_viewMovie->setVisible(m_url.has_value());
    m_close->move(width() - m_close->width() - 8, 8);
    m_close->raise();
}

void MovieProgressView::viewMovie() {
    logLine(QStringLiteral("Open Export URL"));
    if (m_url && m_opener)
        m_opener(*m_url);
}

} // namespace kestrova
