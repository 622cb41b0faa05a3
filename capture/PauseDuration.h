#pragma once

#include "foundation/Result.h"

#include <QDateTime>
#include <QString>

namespace kestrova {

// "30s", "15m", "2h", "1d" (a number and a unit, seconds by default) or
// "tomorrow" (the start of the next local day), counted from `now`. Answers
// the moment the pause ends, always after `now`.
Result<QDateTime> pauseEnd(const QString &duration, const QDateTime &now);

class RecordingGate;

// "14:30" today, "Thursday 09:00" within a week, a full date beyond.
QString pauseEndText(const QDateTime &end, const QDateTime &now);

// "Paused until 14:30", "Paused while the screen is locked", or empty when
// the gate lets captures through.
QString pauseStatusText(const RecordingGate &gate);

} // namespace kestrova
