#include "archive/StorageOutlook.h"

#include "archive/Compaction.h"

#include <QLocale>
#include <QStorageInfo>

namespace kestrova {

namespace {

// Days that ended: today's figure is only part of a day.
constexpr std::size_t averagedDays = 7;

} // namespace

std::optional<qint64> StorageOutlook::daysUntilFull() const {
    if (bytesPerDay <= 0 || freeBytes < 0 || todayOnly)
        return std::nullopt;
    return freeBytes / bytesPerDay;
}

bool StorageOutlook::suggestsCompaction() const {
    const std::optional<qint64> days = daysUntilFull();
    return days && *days < offerCompactionBelowDays;
}

QString StorageOutlook::summary() const {
    if (bytesPerDay <= 0)
        return {};
    if (todayOnly)
        return QStringLiteral("%1 so far today").arg(storageSizeText(bytesPerDay));
    QString text = QStringLiteral("about %1 a day").arg(storageSizeText(bytesPerDay));
    if (const std::optional<qint64> days = daysUntilFull()) {
        if (*days < 1)
            text += QStringLiteral(" · full within a day");
        else if (*days == 1)
            text += QStringLiteral(" · full in 1 day");
        else if (*days < 730)
            text += QStringLiteral(" · full in %1 days").arg(QLocale().toString(*days));
        else
            text +=
                QStringLiteral(" · full in about %1 years").arg(QLocale().toString(*days / 365));
    }
    return text;
}

StorageOutlook StorageOutlook::from(const std::vector<DayUsage> &usage, qint64 freeBytes,
                                    QDate today) {
    StorageOutlook outlook;
    outlook.freeBytes = freeBytes;
    qint64 total = 0;
    std::size_t days = 0;
    qint64 todaySoFar = 0;
    for (const DayUsage &day : usage) {
        const qint64 bytes = day.captureBytes + day.indexBytes;
        if (day.day >= today) {
            todaySoFar += bytes;
            continue;
        }
        if (days == averagedDays)
            break;
        total += bytes;
        ++days;
    }
    outlook.bytesPerDay = days > 0 ? total / qint64(days) : todaySoFar;
    outlook.todayOnly = days == 0;
    return outlook;
}

Result<StorageOutlook> measureStorageOutlook(const QString &storePath, const QString &folder,
                                             QDate today) {
    Result<std::vector<DayUsage>> usage = measureUsage(storePath);
    if (!usage)
        return usage.failure();
    qint64 freeBytes = -1;
    if (!folder.isEmpty()) {
        const QStorageInfo disk(folder);
        if (disk.isValid() && disk.isReady())
            freeBytes = disk.bytesAvailable();
    }
    return StorageOutlook::from(*usage, freeBytes, today);
}

Result<CompactionEstimate> estimateCompaction(const QString &storePath, qint64 before) {
    Compaction::Options options;
    options.before = before;
    options.dryRun = true;
    Result<Compaction::Report> plan = Compaction::run(storePath, options);
    if (!plan)
        return plan.failure();
    CompactionEstimate estimate;
    estimate.captures = plan->captures;
    estimate.bytesNow = plan->bytesBefore;
    estimate.bytesSaved =
        qint64(double(plan->bytesBefore) * (1.0 - CompactionEstimate::expectedArchiveShare));
    return estimate;
}

QString storageSizeText(qint64 bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace kestrova
