#pragma once

#include "archive/StorageOutlook.h"
#include "foundation/Result.h"

#include <QObject>

class QTimer;

namespace kestrova {

class PersistenceController;
class Preferences;

// Keeps what recording costs a day, and when the disk holding the capture
// folder is full at that pace, up to date: measured on a worker at start,
// every hour and after deletions; `changed` arrives on the main thread.
// `store` and `preferences` must outlive it.
class StorageOutlookWatch : public QObject {
    Q_OBJECT
public:
    StorageOutlookWatch(PersistenceController &store, Preferences &preferences,
                        QObject *parent = nullptr);

    // Measures now, then every hour.
    void start();
    // Measures once now; only the newest measurement is reported.
    void refresh();

    const Result<StorageOutlook> &outlook() const { return m_outlook; }
    // Compaction is turned on.
    bool compacting() const;
    // One line for a tooltip: "Captures: about 1.9 GB a day · full in 41
    // days", with the offer of compaction when the disk is close to full and
    // it is off; empty before anything was measured or recorded.
    QString tooltipLine() const;

    static constexpr int intervalMs = 3600 * 1000;

signals:
    void changed();

private:
    PersistenceController &m_store;
    Preferences &m_preferences;
    QTimer *m_timer;
    Result<StorageOutlook> m_outlook = StorageOutlook{};
    quint64 m_request = 0; // main thread only
};

} // namespace kestrova
