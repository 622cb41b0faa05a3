#include "StorageSettingsView.h"

#include "archive/CompactionKeeper.h"
#include "foundation/MainQueue.h"
#include "foundation/Preferences.h"
#include "foundation/Workers.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"
#include "views/StorageOutlookWatch.h"
#include "views/WheelGuard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace kestrova {

namespace {

QString daysText(int days) {
    return days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
}

QLabel *note(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

const std::vector<int> &StorageSettingsView::dayChoices() {
    static const std::vector<int> choices{1, 3, 7, 30};
    return choices;
}

QString StorageSettingsView::estimateText(const CompactionEstimate &estimate, int days) {
    if (estimate.captures == 0)
        return QStringLiteral("No captures older than %1 are waiting to be compacted.")
            .arg(daysText(days));
    const QLocale locale;
    return QStringLiteral("Compacting captures older than %1 now would save about %2 "
                          "(%3 %4 in %5 of JPEG files).")
        .arg(daysText(days), storageSizeText(estimate.bytesSaved),
             locale.toString(estimate.captures),
             estimate.captures == 1 ? QStringLiteral("capture") : QStringLiteral("captures"),
             storageSizeText(estimate.bytesNow));
}

QString StorageSettingsView::outlookText(const StorageOutlook &outlook, bool compacting) {
    const QString summary = outlook.summary();
    if (summary.isEmpty())
        return QStringLiteral("Nothing recorded yet.");
    QString text = QStringLiteral("Recording takes %1.").arg(summary);
    if (outlook.suggestsCompaction() && !compacting)
        text += QStringLiteral(" Compacting older captures would make room.");
    return text;
}

StorageSettingsView::StorageSettingsView(PersistenceController &store, Preferences &preferences,
                                         QWidget *parent)
    : QGroupBox(QStringLiteral("Storage"), parent)
    , m_store(store)
    , m_preferences(preferences)
    , m_watch(new StorageOutlookWatch(store, preferences, this)) {
    auto *stack = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    m_compact = new QCheckBox(QStringLiteral("Compact captures older than"), this);
    m_days = new QComboBox(this);
    for (int days : dayChoices())
        m_days->addItem(daysText(days), days);
    m_days->setCurrentIndex(2); // a week: what the command does by default
    m_days->setAccessibleName(QStringLiteral("Compact after"));
    row->addWidget(m_compact);
    row->addWidget(m_days);
    row->addWidget(new QLabel(QStringLiteral("into video"), this));
    row->addStretch(1);
    stack->addLayout(row);

    auto *about = note(this);
    about->setText(QStringLiteral(
        "Older captures move into video files in the capture folder. Every capture stays in the "
        "scrubber, search, day lists and movies, and is made a JPEG again when you copy, save or "
        "drag it."));
    stack->addWidget(about);
    m_estimate = note(this);
    m_estimate->setText(QStringLiteral("Measuring…"));
    stack->addWidget(m_estimate);
    m_outlook = note(this);
    stack->addWidget(m_outlook);

    connect(m_watch, &StorageOutlookWatch::changed, this, &StorageSettingsView::showOutlook);
    showStoredChoice();
    connect(m_compact, &QCheckBox::toggled, this, [this] {
        storeChoice();
        refresh();
    });
    connect(m_days, &QComboBox::currentIndexChanged, this, [this] {
        storeChoice();
        refresh();
    });
    connect(&m_preferences, &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::compactAfterDays)
            showStoredChoice();
    });
    connect(&m_store, &PersistenceController::slicesDeleted, this, [this] {
        if (isVisible())
            refresh();
    });
    WheelGuard::holdFocusFromWheel(this);
}

int StorageSettingsView::chosenDays() const {
    return m_days->currentData().toInt();
}

void StorageSettingsView::showStoredChoice() {
    const int stored = m_preferences.storedValue(prefkeys::compactAfterDays).toInt();
    const QSignalBlocker box(m_compact), combo(m_days);
    m_compact->setChecked(stored > 0);
    if (stored > 0) {
        int index = m_days->findData(stored);
        if (index < 0) { // set by hand to a day count not offered here
            m_days->addItem(daysText(stored), stored);
            index = m_days->count() - 1;
        }
        m_days->setCurrentIndex(index);
    }
}

void StorageSettingsView::storeChoice() {
    if (m_compact->isChecked())
        m_preferences.setValue(prefkeys::compactAfterDays, chosenDays());
    else
        m_preferences.remove(prefkeys::compactAfterDays);
}

void StorageSettingsView::showEvent(QShowEvent *event) {
    QGroupBox::showEvent(event);
    refresh();
}

void StorageSettingsView::refresh() {
    const quint64 request = ++m_request;
    const int days = chosenDays();
    const QDateTime now = Clock::now();
    const qint64 before = now.toSecsSinceEpoch() - qint64(days) * 86400;
    QPointer<StorageSettingsView> self(this);
    m_pending = 2;
    std::function<void()> done = [self, request] {
        if (self && request == self->m_request && --self->m_pending == 0)
            emit self->measured();
    };
    workers::start([self, request, days, before, path = m_store.storePath(), done] {
        Result<CompactionEstimate> estimate = estimateCompaction(path, before);
        mainqueue::async([self, request, days, estimate = std::move(estimate), done] {
            if (!self || request != self->m_request)
                return;
            self->m_estimate->setText(estimate ? estimateText(*estimate, days)
                                               : estimate.failure().describe());
            done();
        });
    });
    m_outlookDone = done;
    m_watch->refresh();
}

void StorageSettingsView::showOutlook() {
    const Result<StorageOutlook> &outlook = m_watch->outlook();
    m_outlook->setText(outlook ? outlookText(*outlook, m_compact->isChecked())
                               : outlook.failure().describe());
    if (auto done = std::exchange(m_outlookDone, nullptr))
        done();
}

} // namespace kestrova
