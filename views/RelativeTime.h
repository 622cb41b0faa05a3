#pragma once

#include <QString>

namespace kestrova {

// How long ago (or, for a clock set back, how far ahead) `thenSeconds` lies
// from `nowSeconds`, in words: "now", "1 minute ago", "3 hours ago",
// "in 2 days". Counts are whole units, rounded down.
QString relativeTimeText(qint64 thenSeconds, qint64 nowSeconds);

} // namespace kestrova
