#pragma once

#include "capture/PauseDuration.h"

#include <QString>

class QMenu;
class QObject;

namespace kestrova {

class RecordingGate;

// The pause choices offered by the window and the tray: 15 minutes, an hour,
// until tomorrow, and resume. Adds them to `menu`; they act on `gate`.
void addPauseActions(QMenu *menu, RecordingGate &gate);

} // namespace kestrova
