#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace kestrova {

// The scrubber's time ranges, in declaration order.
enum class PickerRange { LastTenMinutes, LastThirtyMinutes, LastHour, Day, ThreeDay, Week, All };

inline constexpr std::array<PickerRange, 7> allPickerRanges{PickerRange::LastTenMinutes,
                                                            PickerRange::LastThirtyMinutes,
                                                            PickerRange::LastHour,
                                                            PickerRange::Day,
                                                            PickerRange::ThreeDay,
                                                            PickerRange::Week,
                                                            PickerRange::All};

QString rawValue(PickerRange range);
QString label(PickerRange range);
std::optional<PickerRange> pickerRangeFromRawValue(const QString &rawValue);

// The inclusive lower bound, in seconds since 1970, of the captures the range
// holds when asked at `now`; absent for `All`. There is never an upper bound.
// The three- and seven-day ranges step back a fixed number of seconds first
// and then to the start of that day in the local time zone.
std::optional<qint64> lowerBoundSeconds(PickerRange range, const QDateTime &now);

} // namespace kestrova
