#pragma once

#include "archive/StorageOutlook.h"
#include "foundation/Result.h"

#include <QGroupBox>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;

namespace kestrova {

class PersistenceController;
class Preferences;
class StorageOutlookWatch;

// Settings ▸ Storage: whether older captures are compacted into video (and
// after how many days), what that would save now, and what recording costs
// a day with when the disk is full at this pace. Measures on a worker when
// shown and when the choice or the captures change; keeps nothing but the
// "compactAfterDays" preference. `store` and `preferences` must outlive it.
class StorageSettingsView : public QGroupBox {
    Q_OBJECT
public:
    StorageSettingsView(PersistenceController &store, Preferences &preferences,
                        QWidget *parent = nullptr);

    // The choices offered, in days.
    static const std::vector<int> &dayChoices();
    // "Compacting captures older than 7 days now would save about …".
    static QString estimateText(const CompactionEstimate &estimate, int days);
    // "Recording takes about 1.9 GB a day · full in 41 days." and, when that
    // is close and compaction is off, the offer.
    static QString outlookText(const StorageOutlook &outlook, bool compacting);

    QCheckBox *compactBox() const { return m_compact; }
    QComboBox *daysCombo() const { return m_days; }
    QLabel *estimateLabel() const { return m_estimate; }
    QLabel *outlookLabel() const { return m_outlook; }

    // Measures again now.
    void refresh();

signals:
    // Both figures were measured and shown.
    void measured();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showStoredChoice();
    void storeChoice();
    int chosenDays() const;
    void showOutlook();

    PersistenceController &m_store;
    Preferences &m_preferences;
    QCheckBox *m_compact;
    QComboBox *m_days;
    QLabel *m_estimate;
    QLabel *m_outlook;
    StorageOutlookWatch *m_watch;
    std::function<void()> m_outlookDone; // the pending refresh's, until the outlook came
    // Only the newest measurement is shown; older answers are dropped.
    quint64 m_request = 0;
    int m_pending = 0;
};

} // namespace kestrova
