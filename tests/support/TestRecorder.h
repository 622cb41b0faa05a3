#pragma once

#include "capture/CaptureBackend.h"
#include "recorder/Recorder.h"

#include <memory>

namespace kestrova {

// A recorder as the desktop app builds one, with the backend of the test's
// session (the suite's Xvfb), but without the process-wide recorder lock:
// tests run beside each other and build several.
inline std::unique_ptr<Recorder> makeTestRecorder(PersistenceController &store,
                                                  Preferences &preferences) {
    return std::make_unique<Recorder>(
        RecorderParts{&store, &preferences, loadCaptureBackendForSession(), std::nullopt, {}});
}

} // namespace kestrova
