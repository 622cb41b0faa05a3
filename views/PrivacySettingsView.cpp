#include "PrivacySettingsView.h"

#include "capture/RecordingGate.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Workers.h"
#include "store/DayBounds.h"
#include "store/PersistenceController.h"
#include "views/Clock.h"
#include "views/DeletionConfirmation.h"
#include "views/WheelGuard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kestrova {

namespace {
QString bytesText(qint64 bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QLabel *note(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}
} // namespace

PrivacySettingsView::PrivacySettingsView(RecordingGate &gate, PersistenceController &store,
                                         QWidget *parent)
    : QWidget(parent)
    , m_gate(gate)
    , m_store(store) {
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    // Applications never recorded.
    auto *exclusions = new QGroupBox(QStringLiteral("Never Record These Applications"), this);
    auto *exclusionStack = new QVBoxLayout(exclusions);
    m_exclusionNote = note(exclusionNoteText(gate.exclusionMode()), exclusions);
    if (gate.exclusionMode() != RecordingGate::ExclusionMode::masked)
        m_exclusionNote->setForegroundRole(QPalette::WindowText);
    exclusionStack->addWidget(m_exclusionNote);
    m_privateBrowsing =
        new QCheckBox(QStringLiteral("Also hide private browsing windows"), exclusions);
    m_privateBrowsing->setToolTip(
        QStringLiteral("Windows whose title says “Private Browsing”, “InPrivate” or “Incognito”"));
    if (gate.exclusionMode() != RecordingGate::ExclusionMode::masked) {
        // Their titles are only known where the windows are.
        m_privateBrowsing->setEnabled(false);
        m_privateBrowsing->setToolTip(QStringLiteral(
            "This desktop does not tell Kestrova where windows are, so private windows are "
            "recorded like any other."));
    }
    exclusionStack->addWidget(m_privateBrowsing);
    connect(m_privateBrowsing, &QCheckBox::toggled, this, [this](bool hide) {
        if (hide)
            m_gate.preferences().remove(prefkeys::maskPrivateBrowsing);
        else
            m_gate.preferences().setValue(prefkeys::maskPrivateBrowsing, false);
    });
    m_exclusions = new QListWidget(exclusions);
    m_exclusions->setMaximumHeight(110);
    exclusionStack->addWidget(m_exclusions);
    auto *addRow = new QHBoxLayout;
    m_chooser = new QComboBox(exclusions);
    m_chooser->setEditable(true);
    m_chooser->setInsertPolicy(QComboBox::NoInsert);
    m_chooser->setMinimumContentsLength(18);
    m_chooser->setToolTip(QStringLiteral(
        "An application seen in recent captures, or any name as the index shows it"));
    auto *add = new QPushButton(QStringLiteral("Exclude"), exclusions);
    auto *remove = new QPushButton(QStringLiteral("Remove"), exclusions);
    addRow->addWidget(m_chooser, 1);
    addRow->addWidget(add);
    addRow->addWidget(remove);
    exclusionStack->addLayout(addRow);
    m_suggestions = new QWidget(exclusions);
    new QHBoxLayout(m_suggestions);
    m_suggestions->layout()->setContentsMargins(0, 0, 0, 0);
    exclusionStack->addWidget(m_suggestions);
    stack->addWidget(exclusions);
    connect(add, &QPushButton::clicked, this,
            [this] { excludeApplication(m_chooser->currentText()); });
    connect(remove, &QPushButton::clicked, this, &PrivacySettingsView::removeSelectedExclusion);

    // Retention.
    auto *retention = new QGroupBox(QStringLiteral("Keep Captures"), this);
    auto *retentionForm = new QFormLayout(retention);
    m_keepDays = new QCheckBox(QStringLiteral("Delete captures older than"), retention);
    m_days = new QSpinBox(retention);
    m_days->setRange(1, 3650);
    m_days->setSuffix(QStringLiteral(" days"));
    m_days->setValue(30);
    connect(m_days, &QSpinBox::valueChanged, this, [this](int days) {
        m_days->setSuffix(days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
    });
    retentionForm->addRow(m_keepDays, m_days);
    m_keepGigabytes = new QCheckBox(QStringLiteral("Keep at most"), retention);
    m_gigabytes = new QSpinBox(retention);
    m_gigabytes->setRange(1, 100000);
    m_gigabytes->setSuffix(QStringLiteral(" GB"));
    m_gigabytes->setValue(20);
    retentionForm->addRow(m_keepGigabytes, m_gigabytes);
    retentionForm->addRow(note(QStringLiteral("Off unless you tick one: Kestrova deletes nothing "
                                              "by itself. Checked at start and every hour; the "
                                              "oldest days go first, today's captures stay."),
                               retention));
    stack->addWidget(retention);
    for (QCheckBox *box : {m_keepDays, m_keepGigabytes})
        connect(box, &QCheckBox::toggled, this, &PrivacySettingsView::storeRetention);
    for (QSpinBox *spin : {m_days, m_gigabytes})
        connect(spin, &QSpinBox::editingFinished, this, &PrivacySettingsView::storeRetention);

    // Deleting recent captures.
    auto *deletion = new QGroupBox(QStringLiteral("Delete Captures"), this);
    auto *deletionStack = new QVBoxLayout(deletion);
    auto *deletionRow = new QHBoxLayout;
    const std::pair<QString, RecentRange> ranges[] = {
        {QStringLiteral("Delete the Last 5 Minutes"), RecentRange::fiveMinutes},
        {QStringLiteral("Delete the Last Hour"), RecentRange::hour},
        {QStringLiteral("Delete Today"), RecentRange::today},
    };
    for (const auto &[text, range] : ranges) {
        auto *button = new QPushButton(text, deletion);
        button->setObjectName(text);
        deletionRow->addWidget(button);
        connect(button, &QPushButton::clicked, this,
                [this, range = range] { deleteRecent(range); });
    }
    deletionStack->addLayout(deletionRow);
    m_deletionStatus = note(QString(), deletion);
    deletionStack->addWidget(m_deletionStatus);
    stack->addWidget(deletion);

    // Space used.
    auto *space = new QGroupBox(QStringLiteral("Space Used"), this);
    auto *spaceStack = new QVBoxLayout(space);
    m_usage = new QTreeWidget(space);
    m_usage->setRootIsDecorated(false);
    m_usage->setHeaderLabels({QStringLiteral("Day"), QStringLiteral("Captures"),
                              QStringLiteral("Screenshots"), QStringLiteral("Index")});
    m_usage->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_usage->setMinimumHeight(140);
    spaceStack->addWidget(m_usage);
    m_usageTotal = note(QStringLiteral("Measuring…"), space);
    spaceStack->addWidget(m_usageTotal);
    stack->addWidget(space);

    connect(&m_store, &PersistenceController::slicesDeleted, this, &PrivacySettingsView::measure);
    // New captures arrive every few seconds: the table follows them a little
    // later, all at once, and only while it is on screen.
    m_remeasure = new QTimer(this);
    m_remeasure->setSingleShot(true);
    m_remeasure->setInterval(remeasureDelayMs);
    connect(m_remeasure, &QTimer::timeout, this, [this] {
        if (isVisible())
            measure();
    });
    connect(&m_store, &PersistenceController::slicesInserted, this, [this] {
        if (isVisible() && !m_remeasure->isActive())
            m_remeasure->start();
    });
    connect(&m_gate.preferences(), &Preferences::valueChanged, this, [this](const QString &key) {
        if (key == prefkeys::excludedApplications || key == prefkeys::maskPrivateBrowsing)
            refreshExclusions();
        else if (key == prefkeys::retentionDays || key == prefkeys::retentionGigabytes)
            refreshRetention();
    });
    refreshExclusions();
    refreshRetention();
    WheelGuard::holdFocusFromWheel(this);
}

PrivacySettingsView::~PrivacySettingsView() = default;

void PrivacySettingsView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    measure();
}

QString PrivacySettingsView::exclusionNoteText(RecordingGate::ExclusionMode mode) {
    switch (mode) {
    case RecordingGate::ExclusionMode::masked:
        return QStringLiteral(
            "Their windows are painted over in every screenshot, wherever they are on the "
            "screen and whether they have the focus or not; so are Kestrova’s own windows. "
            "While one of them fills the screen with the focus, no screenshot is taken. "
            "Nothing is excluded unless you add it.");
    case RecordingGate::ExclusionMode::pausedWhileFocused:
        return QStringLiteral(
            "This desktop does not tell Kestrova where windows are, so they cannot be painted "
            "over: Kestrova takes no screenshot while one of them has the focus, but records it "
            "when it is visible behind another window. Nothing is excluded unless you add it.");
    case RecordingGate::ExclusionMode::none:
        break;
    }
    return QStringLiteral(
        "Exclusions cannot apply on this desktop: under Wayland Kestrova cannot tell which "
        "application has the focus, so it would record them all the same. Pause recording "
        "instead while you use them.");
}

void PrivacySettingsView::refreshExclusions() {
    {
        const QVariant hide = m_gate.preferences().storedValue(prefkeys::maskPrivateBrowsing);
        const QSignalBlocker blocker(m_privateBrowsing);
        m_privateBrowsing->setChecked(!hide.isValid() || hide.toBool());
    }
    const QStringList excluded = m_gate.excludedApplications();
    m_exclusions->clear();
    m_exclusions->addItems(excluded);

    const QStringList seen =
        m_store.applicationsSince(Clock::now().toSecsSinceEpoch() - recentSeconds);
    const QString typed = m_chooser->currentText();
    m_chooser->clear();
    for (const QString &name : seen) {
        if (!excluded.contains(name, Qt::CaseInsensitive))
            m_chooser->addItem(name);
    }
    m_chooser->setCurrentText(typed);

    // Suggested, never chosen for the user.
    QLayout *row = m_suggestions->layout();
    while (QLayoutItem *item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QStringList suggested;
    for (const QString &name : RecordingGate::passwordManagersAmong(seen)) {
        if (!excluded.contains(name, Qt::CaseInsensitive))
            suggested.append(name);
    }
    m_suggestions->setVisible(!suggested.isEmpty());
    if (suggested.isEmpty())
        return;
    row->addWidget(new QLabel(QStringLiteral("Password managers seen recently:"), m_suggestions));
    for (const QString &name : suggested) {
        auto *button = new QPushButton(QStringLiteral("Exclude ") + name, m_suggestions);
        connect(button, &QPushButton::clicked, this, [this, name] { excludeApplication(name); });
        row->addWidget(button);
    }
    static_cast<QHBoxLayout *>(row)->addStretch(1);
}

void PrivacySettingsView::excludeApplication(const QString &name) {
    if (name.trimmed().isEmpty())
        return;
    m_chooser->setCurrentText(QString());
    m_gate.setExcludedApplications(m_gate.excludedApplications() << name);
    refreshExclusions();
}

void PrivacySettingsView::removeSelectedExclusion() {
    QListWidgetItem *item = m_exclusions->currentItem();
    if (item == nullptr)
        return;
    QStringList names = m_gate.excludedApplications();
    names.removeAll(item->text());
    m_gate.setExcludedApplications(names);
    refreshExclusions();
}

void PrivacySettingsView::refreshRetention() {
    const RetentionLimits limits = RetentionLimits::fromPreferences(m_gate.preferences());
    const QSignalBlocker days(m_keepDays), gigabytes(m_keepGigabytes);
    const QSignalBlocker daysValue(m_days), gigabytesValue(m_gigabytes);
    m_keepDays->setChecked(limits.days > 0);
    if (limits.days > 0)
        m_days->setValue(int(limits.days));
    m_keepGigabytes->setChecked(limits.gigabytes > 0);
    if (limits.gigabytes > 0)
        m_gigabytes->setValue(int(limits.gigabytes));
}

void PrivacySettingsView::storeRetention() {
    RetentionLimits wanted;
    wanted.days = m_keepDays->isChecked() ? m_days->value() : 0;
    wanted.gigabytes = m_keepGigabytes->isChecked() ? m_gigabytes->value() : 0;
    const RetentionLimits stored = RetentionLimits::fromPreferences(m_gate.preferences());
    // An answer still to come is about limits no longer on screen.
    ++m_retentionRequest;
    if (wanted.days == stored.days && wanted.gigabytes == stored.gigabytes)
        return;
    const auto tighter = [](qint64 now, qint64 before) {
        return now > 0 && (before <= 0 || now < before);
    };
    if (!tighter(wanted.days, stored.days) && !tighter(wanted.gigabytes, stored.gigabytes)) {
        writeRetention(wanted); // deletes nothing more than before
        return;
    }
    // The keeper deletes as soon as the limit is stored: first count what
    // would go, the way it will choose it, and ask.
    const quint64 request = m_retentionRequest;
    const bool byDays = tighter(wanted.days, stored.days);
    QPointer<PrivacySettingsView> self(this);
    workers::start([self, request, wanted, byDays, path = m_store.storePath(), now = Clock::now()] {
        Result<std::vector<DayUsage>> usage = measureUsage(path);
        std::optional<std::pair<qint64, qint64>> doomed; // captures, bytes
        if (usage) {
            doomed.emplace(0, 0);
            if (const std::optional<qint64> cutoff = retentionCutoff(*usage, wanted, now)) {
                for (const DayUsage &day : *usage) {
                    if (day.day.startOfDay().toSecsSinceEpoch() < *cutoff) {
                        doomed->first += day.captures;
                        doomed->second += day.captureBytes;
                    }
                }
            }
        }
        mainqueue::async([self, request, wanted, byDays, doomed] {
            if (self && request == self->m_retentionRequest)
                self->confirmRetention(wanted, byDays, doomed);
        });
    });
}

void PrivacySettingsView::confirmRetention(const RetentionLimits &wanted, bool byDays,
                                           std::optional<std::pair<qint64, qint64>> doomed) {
    if (doomed && doomed->first == 0) {
        writeRetention(wanted);
        return;
    }
    const QLocale locale;
    const QString limit =
        byDays ? QStringLiteral("older than %1")
                     .arg(wanted.days == 1 ? QStringLiteral("1 day")
                                           : QStringLiteral("%1 days").arg(wanted.days))
               : QStringLiteral("to keep at most %1 GB").arg(wanted.gigabytes);
    // Not measured (the index could not be read): ask all the same.
    const QString question = doomed ? QStringLiteral("Delete %1 %2 (%3) %4?")
                                          .arg(locale.toString(doomed->first),
                                               doomed->first == 1 ? QStringLiteral("capture")
                                                                  : QStringLiteral("captures"),
                                               bytesText(doomed->second), limit)
                                    : QStringLiteral("Delete the captures %1?").arg(limit);
    if (confirmDeletion(this, question))
        writeRetention(wanted);
    else
        refreshRetention(); // back to what is stored; nothing was deleted
}

void PrivacySettingsView::writeRetention(const RetentionLimits &limits) {
    Preferences &preferences = m_gate.preferences();
    const RetentionLimits stored = RetentionLimits::fromPreferences(preferences);
    if (stored.days != limits.days) {
        if (limits.days > 0)
            preferences.setValue(prefkeys::retentionDays, limits.days);
        else
            preferences.remove(prefkeys::retentionDays);
    }
    if (stored.gigabytes != limits.gigabytes) {
        if (limits.gigabytes > 0)
            preferences.setValue(prefkeys::retentionGigabytes, limits.gigabytes);
        else
            preferences.remove(prefkeys::retentionGigabytes);
    }
}

void PrivacySettingsView::deleteRecent(RecentRange range) {
    const QDateTime now = Clock::now();
    qint64 from = 0;
    QString question;
    switch (range) {
    case RecentRange::fiveMinutes:
        from = now.toSecsSinceEpoch() - 5 * 60;
        question = QStringLiteral("Delete the captures of the last 5 minutes?");
        break;
    case RecentRange::hour:
        from = now.toSecsSinceEpoch() - 3600;
        question = QStringLiteral("Delete the captures of the last hour?");
        break;
    case RecentRange::today:
        from = startOfDay(now).toSecsSinceEpoch();
        question = QStringLiteral("Delete every capture of today?");
        break;
    }
    if (!confirmDeletion(this, question))
        return;
    m_deletionStatus->setText(QStringLiteral("Deleting…"));
    QPointer<PrivacySettingsView> self(this);
    // Up to the moment of asking: captures taken while it runs are new ones.
    m_store.deleteSlicesInBackground(
        SliceSelection::between(from, std::nullopt), [self](const Result<DeletionReport> &report) {
            if (!self)
                return;
            self->m_deletionStatus->setText(
                report ? (report->sliceIds.size() == 1
                              ? QStringLiteral("Deleted 1 capture.")
                              : QStringLiteral("Deleted %1 captures.").arg(report->sliceIds.size()))
                       : report.failure().describe());
            emit self->deletionFinished();
        });
}

void PrivacySettingsView::measure() {
    const quint64 request = ++m_measureRequest;
    QPointer<PrivacySettingsView> self(this);
    workers::start([self, request, path = m_store.storePath()] {
        Result<std::vector<DayUsage>> usage = measureUsage(path);
        mainqueue::async([self, request, usage = std::move(usage)] {
            if (self && request == self->m_measureRequest)
                self->showUsage(usage);
        });
    });
}

void PrivacySettingsView::showUsage(const Result<std::vector<DayUsage>> &usage) {
    m_usage->clear();
    if (!usage) {
        m_usageTotal->setText(usage.failure().describe());
        emit usageShown();
        return;
    }
    qint64 captures = 0, files = 0, index = 0;
    const QLocale locale;
    for (const DayUsage &day : *usage) {
        auto *item = new QTreeWidgetItem(m_usage);
        item->setText(0, locale.toString(day.day, QLocale::LongFormat));
        item->setText(1, locale.toString(day.captures));
        item->setText(2, bytesText(day.captureBytes));
        item->setText(3, bytesText(day.indexBytes));
        for (int column = 1; column < 4; ++column)
            item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        captures += day.captures;
        files += day.captureBytes;
        index += day.indexBytes;
    }
    m_usageTotal->setText(
        QStringLiteral("In all: %1 %2, %3 of screenshots and %4 of index.")
            .arg(locale.toString(captures),
                 captures == 1 ? QStringLiteral("capture") : QStringLiteral("captures"),
                 bytesText(files), bytesText(index)));
    emit usageShown();
}

} // namespace kestrova
