#pragma once

#include <QDateTime>

namespace kestrova {

// First moment of the calendar day containing `moment`, in the current time
// zone.
QDateTime startOfDay(const QDateTime &moment);
// Last whole second of that day (23:59:59 also on 23- and 25-hour days).
QDateTime endOfDay(const QDateTime &moment);

} // namespace kestrova
