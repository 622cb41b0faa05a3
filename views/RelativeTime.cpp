#include "RelativeTime.h"

#include <array>

namespace kestrova {

QString relativeTimeText(qint64 thenSeconds, qint64 nowSeconds) {
    const qint64 elapsed = nowSeconds - thenSeconds;
    const bool future = elapsed < 0;
    // Careful with the most negative value: negate only after widening.
    const quint64 magnitude = future ? quint64(0) - quint64(elapsed) : quint64(elapsed);
    if (magnitude == 0)
        return QStringLiteral("now");

    struct Unit {
        quint64 seconds;
        const char *singular;
        const char *plural;
    };
    static constexpr std::array<Unit, 7> units{{
        {365ull * 86400, "year", "years"},
        {30ull * 86400, "month", "months"},
        {7ull * 86400, "week", "weeks"},
        {86400, "day", "days"},
        {3600, "hour", "hours"},
        {60, "minute", "minutes"},
        {1, "second", "seconds"},
    }};
    for (const Unit &unit : units) {
        if (magnitude < unit.seconds)
            continue;
        const quint64 count = magnitude / unit.seconds;
        const QString amount = QStringLiteral("%1 %2").arg(count).arg(
            QString::fromLatin1(count == 1 ? unit.singular : unit.plural));
        return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
    }
    return QStringLiteral("now");
}

} // namespace kestrova
