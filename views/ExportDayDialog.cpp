#include "ExportDayDialog.h"

#include "store/DayBounds.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"
#include "views/DailyView.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrova {

CaptureCalendar::CaptureCalendar(QWidget *parent)
    : QCalendarWidget(parent) {
    setObjectName(QStringLiteral("captureCalendar"));
    setGridVisible(true);
    setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    setMaximumDate(Clock::now().date());
}

void CaptureCalendar::setCounts(std::map<QDate, qint64> counts) {
    m_counts = std::move(counts);
    updateCells();
}

qint64 CaptureCalendar::countOn(const QDate &date) const {
    const auto it = m_counts.find(date);
    return it == m_counts.end() ? 0 : it->second;
}

void CaptureCalendar::paintCell(QPainter *painter, const QRect &rect, QDate date) const {
    const qint64 count = countOn(date);
    if (count == 0) {
        QCalendarWidget::paintCell(painter, rect, date);
        return;
    }
    // A tinted cell with the day on top and its count below.
    painter->save();
    const bool selected = date == selectedDate();
    const QPalette colours = palette();
    painter->fillRect(rect.adjusted(1, 1, -1, -1),
                      selected ? colours.color(QPalette::Highlight) : QColor(214, 230, 255));
    QFont dayFont = painter->font();
    dayFont.setBold(true);
    painter->setFont(dayFont);
    painter->setPen(selected ? colours.color(QPalette::HighlightedText) : QColor(20, 50, 120));
    const QRect top(rect.left(), rect.top() + 2, rect.width(), rect.height() / 2);
    painter->drawText(top, Qt::AlignHCenter | Qt::AlignBottom, QString::number(date.day()));
    QFont countFont = painter->font();
    countFont.setBold(false);
    countFont.setPointSizeF(countFont.pointSizeF() * 0.8);
    painter->setFont(countFont);
    const QRect bottom(rect.left(), rect.center().y() + 1, rect.width(), rect.height() / 2 - 2);
    painter->drawText(bottom, Qt::AlignHCenter | Qt::AlignTop, QLocale().toString(count));
    painter->restore();
}

std::map<QDate, qint64> ExportDayDialog::countsPerDay(PersistenceController &store) {
    std::map<QDate, qint64> counts;
    for (const PersistenceController::DaySummary &day : store.daySummaries(std::nullopt)) {
        if (!day.newestTimestamp)
            continue;
        counts[QDateTime::fromSecsSinceEpoch(*day.newestTimestamp).date()] += day.count;
    }
    return counts;
}

ExportDayDialog::ExportDayDialog(PersistenceController &store, QWidget *parent)
    : QDialog(parent)
    , m_calendar(new CaptureCalendar(this))
    , m_summary(new QLabel(this))
    , m_export(new QPushButton(QStringLiteral("Export Timelapse…"), this)) {
    setObjectName(QStringLiteral("exportDayDialog"));
    setWindowTitle(QStringLiteral("Export a Day"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(
        QStringLiteral("Pick a day to turn into a timelapse. Days with captures show how many."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    m_calendar->setMinimumSize(420, 280);
    layout->addWidget(m_calendar, 1);
    m_summary->setObjectName(QStringLiteral("daySummary"));
    layout->addWidget(m_summary);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_export->setObjectName(QStringLiteral("exportDay"));
    m_export->setDefault(true);
    buttons->addButton(m_export, QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_export, &QPushButton::clicked, this, &ExportDayDialog::exportSelectedDay);
    connect(m_calendar, &QCalendarWidget::selectionChanged, this,
            &ExportDayDialog::updateSelection);
    connect(m_calendar, &QCalendarWidget::activated, this, [this] {
        if (m_export->isEnabled())
            exportSelectedDay();
    });

    std::map<QDate, qint64> counts = countsPerDay(store);
    // Opens on the newest day with captures, or today.
    const QDate start = counts.empty() ? Clock::now().date() : counts.rbegin()->first;
    m_calendar->setCounts(std::move(counts));
    selectDay(start);
    updateSelection();
}

void ExportDayDialog::selectDay(const QDate &date) {
    m_calendar->setSelectedDate(date);
    m_calendar->setCurrentPage(date.year(), date.month());
}

QString ExportDayDialog::summaryText() const {
    return m_summary->text();
}

void ExportDayDialog::updateSelection() {
    const QDate date = m_calendar->selectedDate();
    const qint64 count = m_calendar->countOn(date);
    const QString day = QLocale().toString(date, QLocale::LongFormat);
    if (count == 0) {
        m_summary->setText(QStringLiteral("No captures on %1.").arg(day));
    } else {
        m_summary->setText(
            QStringLiteral("%1 %2 on %3.")
                .arg(QLocale().toString(count),
                     count == 1 ? QStringLiteral("capture") : QStringLiteral("captures"), day));
    }
    m_export->setEnabled(count > 0);
}

void ExportDayDialog::exportSelectedDay() {
    const QDate date = m_calendar->selectedDate();
    if (m_calendar->countOn(date) == 0)
        return;
    // Closed first: the progress sheet opens over the window, not over this.
    accept();
    DailyView::requestExportOfDay(parentWidget(), startOfDay(date.startOfDay()));
}

} // namespace kestrova
