#include "RecordingStatusLine.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

namespace kestrova {

namespace {
QPixmap dot(const QColor &color, int sizePx, qreal ratio) {
    QPixmap pixmap(QSize(sizePx, sizePx) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(1, 1, sizePx - 2, sizePx - 2));
    return pixmap;
}
} // namespace

RecordingStatusLine::RecordingStatusLine(RecordingStatus &status, QWidget *parent)
    : QWidget(parent)
    , m_status(status)
    , m_dot(new QLabel(this))
    , m_headline(new QLabel(this))
    , m_details(new QLabel(this))
    , m_more(new QLabel(this))
    , m_fix(new QPushButton(this)) {
    setObjectName(QStringLiteral("recordingStatusLine"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(8);
    m_headline->setObjectName(QStringLiteral("statusHeadline"));
    QFont bold = m_headline->font();
    bold.setBold(true);
    m_headline->setFont(bold);
    m_details->setObjectName(QStringLiteral("statusDetails"));
    m_details->setForegroundRole(QPalette::PlaceholderText);
    // Long folder paths and reasons shrink the details, never the window:
    // the line stays one line, cut with "…", and the whole text is in its
    // tooltip and behind "Details".
    m_details->setMinimumWidth(0);
    m_details->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_details->setWordWrap(false);
    m_details->installEventFilter(this);
    m_more->setObjectName(QStringLiteral("statusMore"));
    m_more->setText(QStringLiteral("<a href=\"#details\">%1</a>").arg(tr("Details")));
    m_more->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_more->hide();
    connect(m_more, &QLabel::linkActivated, this, [this] {
        QMessageBox::information(this, QStringLiteral("Kestrova"), m_status.summary());
    });
    m_fix->setObjectName(QStringLiteral("statusFix"));
    row->addWidget(m_dot);
    row->addWidget(m_headline);
    row->addWidget(m_details, 1);
    row->addWidget(m_more);
    row->addWidget(m_fix);
    connect(m_fix, &QPushButton::clicked, this, [this] { emit fixRequested(m_status.fix()); });
    connect(&m_status, &RecordingStatus::changed, this, &RecordingStatusLine::refresh);
    refresh();
}

QColor RecordingStatusLine::colorFor(RecordingStatus::State state) {
    switch (state) {
    case RecordingStatus::State::recording:
        return QColor(40, 170, 70);
    case RecordingStatus::State::skipping:
        return QColor(230, 160, 20);
    case RecordingStatus::State::failing:
    case RecordingStatus::State::stopped:
        return QColor(210, 40, 40);
    case RecordingStatus::State::paused:
        break;
    }
    return QColor(140, 140, 140);
}

QColor RecordingStatusLine::indicatorColor() const {
    // Paused without a folder is a problem too: nothing could be recorded.
    if (m_status.isFailing())
        return colorFor(RecordingStatus::State::failing);
    return colorFor(m_status.state());
}

QString RecordingStatusLine::headlineText() const {
    return m_headline->text();
}

QString RecordingStatusLine::detailsText() const {
    return m_fullDetails;
}

bool RecordingStatusLine::detailsCut() const {
    return m_details->text() != m_fullDetails;
}

bool RecordingStatusLine::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_details && event->type() == QEvent::Resize)
        fitDetails();
    return QWidget::eventFilter(watched, event);
}

void RecordingStatusLine::fitDetails() {
    const QString shown =
        m_details->fontMetrics().elidedText(m_fullDetails, Qt::ElideRight, m_details->width());
    if (shown != m_details->text())
        m_details->setText(shown);
    m_more->setVisible(shown != m_fullDetails);
}

void RecordingStatusLine::setStorageLine(const QString &line) {
    if (line == m_storageLine)
        return;
    m_storageLine = line;
    refresh();
}

QString RecordingStatusLine::toolTipText() const {
    return m_details->toolTip();
}

void RecordingStatusLine::refresh() {
    m_dot->setPixmap(dot(indicatorColor(), 12, devicePixelRatioF()));
    m_headline->setText(m_status.headline());
    m_fullDetails = m_status.details();
    fitDetails();
    const QString summary = m_status.summary();
    m_details->setToolTip(m_storageLine.isEmpty() ? summary
                                                  : summary + QLatin1Char('\n') + m_storageLine);
    setAccessibleName(summary);
    const RecordingStatus::Fix fix = m_status.fix();
    const bool due = fix != RecordingStatus::Fix::none && m_status.showsProblem();
    m_fix->setText(RecordingStatus::fixButtonText(fix));
    m_fix->setVisible(due);
}

} // namespace kestrova
