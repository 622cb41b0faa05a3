#pragma once

class QWidget;

namespace kestrova {

class Surface;

// What the window's switch, the Recording menu and the tray do when pressed,
// so the three always agree: a pause for a while ends, recording that is on
// stops, and recording that is off starts every 3 seconds. With no capture
// folder chosen yet nothing could be saved, so starting asks for the folder
// first (over `parent`) and starts only once one is taken.
class RecordingToggle {
public:
    static constexpr double intervalSeconds = 3;
    static void toggle(Surface &surface, QWidget *parent);
    // Starts recording, asking for the folder first where none is chosen.
    // Answers whether recording is on afterwards.
    static bool start(Surface &surface, QWidget *parent);
    static bool hasCaptureFolder(const Surface &surface);
};

} // namespace kestrova
