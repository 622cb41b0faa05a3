#include "DailyView.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "store/DayBounds.h"
#include "views/Clock.h"
#include "views/FolderPicker.h"
#include "views/SymbolIcon.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrova {

DailyView::DailyView(PersistenceController &store, QWidget *parent)
    : QWidget(parent)
    , m_store(store) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto *list = new QWidget(scroll);
    list->setBackgroundRole(QPalette::Base);
    list->setAutoFillBackground(true);
    m_listLayout = new QVBoxLayout(list);
    // Standard padding on the leading, trailing and top edges; none below.
    const QMargins standard(style()->pixelMetric(QStyle::PM_LayoutLeftMargin),
                            style()->pixelMetric(QStyle::PM_LayoutTopMargin),
                            style()->pixelMetric(QStyle::PM_LayoutRightMargin), 0);
    m_listLayout->setContentsMargins(standard);
    m_listLayout->setSpacing(6);
    m_listLayout->addStretch(1);
    scroll->setWidget(list);

    connect(&m_store, &PersistenceController::slicesInserted, this, &DailyView::onSlicesInserted);
    // Deleted captures leave the counts at once.
    connect(&m_store, &PersistenceController::slicesDeleted, this, [this] {
        if (m_loaded)
            reload();
    });
}

DailyView::~DailyView() = default;

QString DailyView::convertText(qint64 count) {
    return QStringLiteral("Convert %1 screenshots into timelapse.").arg(count);
}

void DailyView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (event->spontaneous() && m_loaded)
        return;
    reload();
}

void DailyView::reload() {
    m_sinceSeconds = startOfDay(Clock::now()).toSecsSinceEpoch();
    m_sections = m_store.daySummaries(m_sinceSeconds);
    m_loaded = true;
    rebuildSections();
}

void DailyView::onSlicesInserted(const std::vector<Slice> &inserted) {
    if (!m_loaded)
        return;
    bool structureChanged = false;
    std::vector<QString> touched;
    for (const Slice &slice : inserted) {
        if (!slice.timestamp || *slice.timestamp < *m_sinceSeconds)
            continue;
        const QString key = slice.daystring();
        auto it = std::find_if(m_sections.begin(), m_sections.end(),
                               [&](const Section &section) { return section.daystring == key; });
        if (it == m_sections.end()) {
            m_sections.push_back(Section{key, 0, std::nullopt});
            it = std::prev(m_sections.end());
            structureChanged = true;
        }
        ++it->count;
        if (!it->newestTimestamp || *slice.timestamp > *it->newestTimestamp)
            it->newestTimestamp = slice.timestamp;
        touched.push_back(key);
    }
    if (touched.empty())
        return;
    // Keep the newest day first, as a fresh query would order it.
    auto newestFirst = [](const Section &a, const Section &b) {
        return a.newestTimestamp.value_or(0) > b.newestTimestamp.value_or(0);
    };
    if (!std::is_sorted(m_sections.begin(), m_sections.end(), newestFirst)) {
        std::stable_sort(m_sections.begin(), m_sections.end(), newestFirst);
        structureChanged = true;
    }
    if (structureChanged) {
        rebuildSections();
        return;
    }
    for (const Section &section : m_sections) {
        if (const SectionWidgets *widgets = widgetsFor(section.daystring))
            widgets->countLabel->setText(convertText(section.count));
    }
}

void DailyView::rebuildSections() {
    // deleteLater: a rebuild can happen while a section's button is inside
    // its click handler (the folder dialog runs a nested event loop).
    for (SectionWidgets &widgets : m_widgets) {
        m_listLayout->removeWidget(widgets.container);
        widgets.container->hide();
        widgets.container->deleteLater();
    }
    m_widgets.clear();

    int position = 0;
    for (const Section &section : m_sections) {
        auto *container = new QWidget;
        auto *column = new QVBoxLayout(container);
        column->setContentsMargins(0, position == 0 ? 0 : 12, 0, 0);
        column->setSpacing(6);

        auto *header = new QLabel(section.daystring, container);
        QFont headerFont = header->font();
        headerFont.setBold(true);
        header->setFont(headerFont);
        header->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(header);

        auto *card = new QFrame(container);
        card->setFrameShape(QFrame::StyledPanel);
        card->setFrameShadow(QFrame::Plain);
        auto *row = new QHBoxLayout(card);
        auto *count = new QLabel(convertText(section.count), card);
        row->addWidget(count, 1);
        auto *button = new QPushButton(SymbolIcon::icon(QStringLiteral("square.and.arrow.up")),
                                       QStringLiteral("Export Timelapse"), card);
        const QString key = section.daystring;
        connect(button, &QPushButton::clicked, this, [this, key] { requestExport(key); });
        row->addWidget(button);
        column->addWidget(card);

        m_listLayout->insertWidget(position++, container);
        container->show();
        m_widgets.push_back(SectionWidgets{key, container, count, button});
    }
    // Lay out now: the new buttons are where they are drawn before the next
    // click arrives.
    m_listLayout->activate();
}

const DailyView::SectionWidgets *DailyView::widgetsFor(const QString &daystring) const {
    for (const SectionWidgets &widgets : m_widgets) {
        if (widgets.daystring == daystring)
            return &widgets;
    }
    return nullptr;
}

QPushButton *DailyView::exportButton(const QString &daystring) const {
    const SectionWidgets *widgets = widgetsFor(daystring);
    return widgets ? widgets->exportButton : nullptr;
}

QLabel *DailyView::countLabel(const QString &daystring) const {
    const SectionWidgets *widgets = widgetsFor(daystring);
    return widgets ? widgets->countLabel : nullptr;
}

void DailyView::requestExport(const QString &daystring) {
    auto it = std::find_if(m_sections.begin(), m_sections.end(),
                           [&](const Section &section) { return section.daystring == daystring; });
    if (it == m_sections.end() || it->count == 0 || !it->newestTimestamp) {
        logLine(QStringLiteral("No slices for day: ") + daystring);
        return;
    }
    const qint64 newest = *it->newestTimestamp;
    requestExportOfDay(window(), startOfDay(QDateTime::fromSecsSinceEpoch(newest)));
}

void DailyView::requestExportOfDay(QWidget *parent, const QDateTime &dayStart) {
    const std::optional<QUrl> folder =
        FolderPicker::choose(parent, QStringLiteral("Pick location where your movie is exported."));
    logLine(QStringLiteral("Requested Export for day: ") + describeValue(dayStart));
    NotificationCenter::defaultCenter().post(notifications::exportRequested,
                                             ExportRequest{dayStart, folder});
}

} // namespace kestrova
