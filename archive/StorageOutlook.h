#pragma once

#include "foundation/Result.h"
#include "store/Retention.h"

#include <QDate>
#include <QString>

#include <optional>
#include <vector>

namespace kestrova {

// What recording costs at this pace, and when the disk holding the capture
// folder is full: the figure that tells a user whether compaction is worth
// turning on before the disk says so.
struct StorageOutlook {
    // The average of the last recorded days before today (at most a week);
    // today's so far when it is the only day.
    qint64 bytesPerDay = 0;
    // Only today was recorded: bytesPerDay is today's so far, too little to
    // tell when the disk is full.
    bool todayOnly = false;
    // Free on the disk holding the folder; -1 when it could not be asked.
    qint64 freeBytes = -1;
    // Under this many days of room left, compaction is offered.
    static constexpr qint64 offerCompactionBelowDays = 90;

    std::optional<qint64> daysUntilFull() const;
    bool suggestsCompaction() const;
    // "about 1.9 GB a day · full in 41 days" ("full in about 12 years" past
    // two years); "about 1.9 GB a day" when the free space is unknown;
    // "148 kB so far today" on the first day; empty before anything was
    // recorded.
    QString summary() const;

    // From the measured days (newest first, as measureUsage answers them).
    static StorageOutlook from(const std::vector<DayUsage> &usage, qint64 freeBytes, QDate today);
};

// Measures the index's days (see measureUsage) and asks the disk holding
// `folder`. Any thread; reads the index on a connection of its own.
Result<StorageOutlook> measureStorageOutlook(const QString &storePath, const QString &folder,
                                             QDate today);

// What turning compaction on would do now.
struct CompactionEstimate {
    qint64 captures = 0;
    qint64 bytesNow = 0;   // the JPEG files those captures are in
    qint64 bytesSaved = 0; // about: see expectedArchiveShare
    // Archives took about this share of the JPEG bytes they replaced on a
    // recorded working session (typing, reading, pictures, window switches);
    // a quiet desktop does better.
    static constexpr double expectedArchiveShare = 0.4;
};

// Plans a compaction of the captures taken before `before` (seconds since
// the epoch) without writing anything. Fails while a compaction runs.
Result<CompactionEstimate> estimateCompaction(const QString &storePath, qint64 before);

// "1.9 GB": the size texts of the storage views and commands.
QString storageSizeText(qint64 bytes);

} // namespace kestrova
