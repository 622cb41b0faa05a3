#include "DayBounds.h"

namespace kestrova {

QDateTime startOfDay(const QDateTime &moment) {
    return moment.toLocalTime().date().startOfDay();
}

QDateTime endOfDay(const QDateTime &moment) {
    // The start of the next calendar day, one second back: correct whatever
    // the day's length.
    return moment.toLocalTime().date().addDays(1).startOfDay().addSecs(-1);
}

} // namespace kestrova
