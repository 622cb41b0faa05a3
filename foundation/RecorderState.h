#pragma once

#include <optional>

class QString;

namespace kestrova {

// Whether the running desktop app records or is paused, for other Kestrova
// processes (the terminal recorder tells the user which one it is when it
// cannot start). A small private file beside the recorder lock.
class RecorderState {
public:
    static QString filePath();
    static void publish(bool recording);
    // Absent when no app has published (or it went away cleanly).
    static std::optional<bool> read();
    static void withdraw();
};

} // namespace kestrova
