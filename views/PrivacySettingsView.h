#pragma once

#include "capture/RecordingGate.h"
#include "foundation/Result.h"
#include "store/Retention.h"

#include <QWidget>

#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;

namespace kestrova {

class PersistenceController;

// The privacy part of the settings: applications never recorded, how long
// captures are kept, deleting recent captures, and the space captures and
// the index take per day. Writes its choices to the preferences the
// recorder and the retention keeper read. `gate` and `store` must outlive it.
class PrivacySettingsView : public QWidget {
    Q_OBJECT
public:
    PrivacySettingsView(RecordingGate &gate, PersistenceController &store,
                        QWidget *parent = nullptr);
    ~PrivacySettingsView() override;

    // Recent captures searched for applications to offer.
    static constexpr qint64 recentSeconds = 7 * 24 * 3600;

    enum class RecentRange { fiveMinutes, hour, today };
    // Deletes the captures of the range in the background, after asking.
    void deleteRecent(RecentRange range);
    void excludeApplication(const QString &name);
    void removeSelectedExclusion();

    QListWidget *exclusionList() const { return m_exclusions; }
    QComboBox *applicationChooser() const { return m_chooser; }
    QLabel *exclusionNote() const { return m_exclusionNote; }
    QCheckBox *privateBrowsingBox() const { return m_privateBrowsing; }
    // What excluding does on a desktop of `mode`, in plain words.
    static QString exclusionNoteText(RecordingGate::ExclusionMode mode);
    QWidget *suggestions() const { return m_suggestions; }
    QCheckBox *keepDaysBox() const { return m_keepDays; }
    QSpinBox *daysSpin() const { return m_days; }
    QCheckBox *keepGigabytesBox() const { return m_keepGigabytes; }
    QSpinBox *gigabytesSpin() const { return m_gigabytes; }
    QTreeWidget *usageTable() const { return m_usage; }
    QLabel *deletionStatus() const { return m_deletionStatus; }

signals:
    // The usage table has been filled from a fresh measurement.
    void usageShown();
    // A deletion asked for here has ended.
    void deletionFinished();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refreshExclusions();
    void refreshRetention();
    // Stores the limits on screen; one that would delete captures now is
    // counted first (in the background) and asked about.
    void storeRetention();
    void confirmRetention(const RetentionLimits &wanted, bool byDays,
                          std::optional<std::pair<qint64, qint64>> doomed);
    void writeRetention(const RetentionLimits &limits);
    void measure();
    static constexpr int remeasureDelayMs = 2000;
    void showUsage(const Result<std::vector<DayUsage>> &usage);

    RecordingGate &m_gate;
    PersistenceController &m_store;
    QListWidget *m_exclusions;
    QComboBox *m_chooser;
    QLabel *m_exclusionNote;
    QCheckBox *m_privateBrowsing;
    QWidget *m_suggestions;
    QCheckBox *m_keepDays;
    QSpinBox *m_days;
    QCheckBox *m_keepGigabytes;
    QSpinBox *m_gigabytes;
    QTreeWidget *m_usage;
    QLabel *m_usageTotal;
    QLabel *m_deletionStatus;
    quint64 m_measureRequest = 0;
    quint64 m_retentionRequest = 0; // the limits change the answer awaited is for
    QTimer *m_remeasure = nullptr;  // re-reads the table after new captures
};

} // namespace kestrova
