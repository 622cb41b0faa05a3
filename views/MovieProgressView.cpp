#include "MovieProgressView.h"

#include "foundation/Log.h"
#include "views/DesktopOpener.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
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
    , m_opener([](const QUrl &url) { return DesktopOpener::open(url); })
    , m_title(new QLabel(this))
    , m_status(new QLabel(this))
    , m_bar(new QProgressBar(this))
    , m_viewMovie(new QPushButton(QStringLiteral("View Movie"), this))
    , m_location(new QLabel(this))
    , m_showInFolder(new QPushButton(tr("Show in Folder"), this))
    , m_problem(new QLabel(this))
    , m_note(new QLabel(this))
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
    m_location->setObjectName(QStringLiteral("location"));
    m_location->setAlignment(Qt::AlignCenter);
    m_location->setFixedWidth(widthPx - 60);
    m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_showInFolder->setObjectName(QStringLiteral("showInFolder"));
    m_problem->setObjectName(QStringLiteral("problem"));
    m_problem->setAlignment(Qt::AlignCenter);
    m_problem->setWordWrap(true);
    m_problem->setFixedWidth(widthPx - 60);
    QPalette warning = m_problem->palette();
    warning.setColor(QPalette::WindowText, QColor(190, 30, 30));
    m_problem->setPalette(warning);

    m_note->setObjectName(QStringLiteral("note"));
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setWordWrap(true);
    m_note->setFixedWidth(widthPx - 60);
    m_note->setVisible(false);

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
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_viewMovie);
    buttons->addWidget(m_showInFolder);
    buttons->addStretch();
    stack->addLayout(buttons);
    stack->addWidget(m_location, 0, Qt::AlignHCenter);
    stack->addWidget(m_problem, 0, Qt::AlignHCenter);
    stack->addWidget(m_note, 0, Qt::AlignHCenter);
    stack->addStretch();

    connect(m_viewMovie, &QPushButton::clicked, this, &MovieProgressView::viewMovie);
    connect(m_showInFolder, &QPushButton::clicked, this, &MovieProgressView::showInFolder);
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
    if (m_url != url)
        m_problem->clear();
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
    m_showInFolder->setVisible(m_url.has_value());
    m_location->setVisible(m_url.has_value());
    // Two lines, the folder shortened in the middle to fit; all of it in
    // the tooltip and when selected.
    const QString location = locationText();
    const QStringList lines = location.split(QLatin1Char('\n'));
    const QFontMetrics metrics(m_location->font());
    QStringList shown;
    for (const QString &line : lines)
        shown << metrics.elidedText(line, Qt::ElideMiddle, m_location->width());
    m_location->setText(shown.join(QLatin1Char('\n')));
    m_location->setToolTip(location);
    m_problem->setVisible(m_url.has_value() && !m_problem->text().isEmpty());
    m_close->move(width() - m_close->width() - 8, 8);
    m_close->raise();
}

void MovieProgressView::setNote(const QString &note) {
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
}

QString MovieProgressView::noteText() const {
    return m_note->text();
}

QString MovieProgressView::locationText() const {
    if (!m_url)
        return {};
    const QFileInfo movie(m_url->toLocalFile());
    return tr("Saved as “%1”\nin %2")
        .arg(movie.fileName(), QDir::toNativeSeparators(movie.absolutePath()));
}

QString MovieProgressView::problemText() const {
    return m_problem->text();
}

void MovieProgressView::viewMovie() {
    logLine(QStringLiteral("Open Export URL"));
    if (m_url && m_opener && !m_opener(*m_url)) {
        m_problem->setText(tr("No program could open the movie. Use “Show in Folder” to find it, "
                              "or open it from %1.")
                               .arg(QFileInfo(m_url->toLocalFile()).absolutePath()));
        refresh();
    }
}

void MovieProgressView::showInFolder() {
    if (!m_url)
        return;
    if (!DesktopOpener::showInFolder(*m_url)) {
        m_problem->setText(tr("No program could show the folder. The movie is in %1.")
                               .arg(QFileInfo(m_url->toLocalFile()).absolutePath()));
        refresh();
    }
}

} // namespace kestrova
