#pragma once

#include "foundation/Preferences.h"
#include "foundation/Result.h"
#include "store/SliceDeletion.h"

#include <QDate>
#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace kestrova {

class PersistenceController;

namespace prefkeys {
// Keep captures of this many days (today included); 0 or absent: keep all.
inline const QString retentionDays = QStringLiteral("retentionDays");
// Keep at most this many gigabytes of captures; 0 or absent: no limit.
inline const QString retentionGigabytes = QStringLiteral("retentionGigabytes");
} // namespace prefkeys

// Space taken by one local calendar day of captures.
struct DayUsage {
    QDate day;
    qint64 captures = 0;
    // The files, as they are on disk now. A file several captures share
    // (still screens are hard links) counts once, for the newest day naming
    // it: deleting older days does not free it.
    qint64 captureBytes = 0;
    qint64 indexBytes = 0; // the day's share of the index file
};

// Every day with captures, newest first, measured on a connection of its
// own (any thread). Captures without a time are left out.
Result<std::vector<DayUsage>> measureUsage(const QString &storePath);

struct RetentionLimits {
    qint64 days = 0;
    qint64 gigabytes = 0;
    bool isOff() const { return days <= 0 && gigabytes <= 0; }
    static RetentionLimits fromPreferences(Preferences &preferences);
};

// The first second to keep: every capture before it goes. The oldest days
// go first, whole days at a time, and today is always kept. Nothing when
// nothing has to go.
std::optional<qint64> retentionCutoff(const std::vector<DayUsage> &usage,
                                      const RetentionLimits &limits, const QDateTime &now);

// Applies the retention limits at start and every hour, on a worker thread
// at low priority with a connection of its own. Off by default: with no limit
// set, it deletes nothing.
class RetentionKeeper : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    RetentionKeeper(PersistenceController &store, Preferences &preferences, Clock clock = {},
                    QObject *parent = nullptr);
    ~RetentionKeeper() override;

    // Checks now, then every hour.
    void start();
    // One check in the background; `checked` follows.
    void checkNow();

    static constexpr int intervalMs = 3600 * 1000;

signals:
    // A check ended: what it deleted (empty when nothing had to go).
    void checked(const kestrova::Result<kestrova::DeletionReport> &report);

private:
    PersistenceController &m_store;
    Preferences &m_preferences;
    Clock m_clock;
    QTimer *m_timer;
    bool m_running = false;
};

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::Result<kestrova::DeletionReport>)
