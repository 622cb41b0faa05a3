#pragma once

#include <QDateTime>

#include <functional>

namespace kestrova {

// The views' notion of "now". Tests replace it to fix the moment; the
// application never does. Main thread only.
class Clock {
public:
    static QDateTime now();
    // An empty function restores the system clock.
    static void setSourceForTesting(std::function<QDateTime()> source);
};

} // namespace kestrova
