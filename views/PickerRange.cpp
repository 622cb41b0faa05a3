#include "PickerRange.h"

#include "store/DayBounds.h"

namespace kestrova {

namespace {
struct RangeInfo {
    QString rawValue;
    QString label;
};

const RangeInfo &rangeInfo(PickerRange range) {
    static const std::array<RangeInfo, 7> table{{
        {QStringLiteral("LastTenMinutes"), QStringLiteral("Last Ten Minutes")},
        {QStringLiteral("LastThirtyMinutes"), QStringLiteral("Last Thirty Minutes")},
        {QStringLiteral("LastHour"), QStringLiteral("Last Hour")},
        {QStringLiteral("Day"), QStringLiteral("Today")},
        {QStringLiteral("ThreeDay"), QStringLiteral("Last Three Days")},
        {QStringLiteral("Week"), QStringLiteral("This Week")},
        {QStringLiteral("All"), QStringLiteral("All Time")},
    }};
    return table[static_cast<std::size_t>(range)];
}
} // namespace

QString rawValue(PickerRange range) {
    return rangeInfo(range).rawValue;
}

QString label(PickerRange range) {
    return rangeInfo(range).label;
}

std::optional<PickerRange> pickerRangeFromRawValue(const QString &value) {
    for (PickerRange range : allPickerRanges) {
        if (rangeInfo(range).rawValue == value)
            return range;
    }
    return std::nullopt;
}

std::optional<qint64> lowerBoundSeconds(PickerRange range, const QDateTime &now) {
    const qint64 nowSeconds = now.toSecsSinceEpoch();
    switch (range) {
    case PickerRange::LastTenMinutes:
        return nowSeconds - 600;
    case PickerRange::LastThirtyMinutes:
        return nowSeconds - 1800;
    case PickerRange::LastHour:
        return nowSeconds - 3600;
    case PickerRange::Day:
        return startOfDay(now).toSecsSinceEpoch();
    case PickerRange::ThreeDay:
        return startOfDay(QDateTime::fromSecsSinceEpoch(nowSeconds - 3 * 86400)).toSecsSinceEpoch();
    case PickerRange::Week:
        return startOfDay(QDateTime::fromSecsSinceEpoch(nowSeconds - 7 * 86400)).toSecsSinceEpoch();
    case PickerRange::All:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kestrova
