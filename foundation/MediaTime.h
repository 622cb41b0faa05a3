#pragma once

#include <QString>

namespace kestrova {

// A rational time: value / timescale seconds. Capture times use timescale 1,
// movie frames timescale 30.
struct MediaTime {
    qint64 value = 0;
    qint32 timescale = 1;

    double seconds() const { return timescale == 0 ? 0.0 : double(value) / double(timescale); }
    // The default textual form used in log lines.
    QString description() const {
        return QStringLiteral("MediaTime(value: %1, timescale: %2, flags: valid, epoch: 0)")
            .arg(value)
            .arg(timescale);
    }
};

// The application that had the focus when a capture was recorded.
struct RunningApplication {
    QString localizedName; // empty when the window gave no usable name
};

} // namespace kestrova
