#pragma once

#include <QString>

class QMenu;
class QObject;

namespace kestrova {

class RecordingGate;

// The pause choices offered by the window and the tray: 15 minutes, an hour,
// until tomorrow, and resume. Adds them to `menu`; they act on `gate`.
void addPauseActions(QMenu *menu, RecordingGate &gate);

// "Paused until 14:30", "Paused while the screen is locked", or empty when
// the gate lets captures through.
QString pauseStatusText(const RecordingGate &gate);

} // namespace kestrova
