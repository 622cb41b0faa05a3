#pragma once

#include "foundation/MediaTime.h"

#include <optional>

namespace kestrova {

// The application the user is working in right now. Asked once per capture,
// after the file was written, from a worker thread; must be thread-safe.
class FocusedApplicationSource {
public:
    virtual ~FocusedApplicationSource() = default;
    // Nothing when no window has the focus or the desktop does not say which.
    virtual std::optional<RunningApplication> focusedApplication() = 0;
};

class NoFocusedApplication final : public FocusedApplicationSource {
public:
    std::optional<RunningApplication> focusedApplication() override { return std::nullopt; }
};

} // namespace kestrova
