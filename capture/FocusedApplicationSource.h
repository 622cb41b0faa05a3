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
    // Whether this desktop can tell at all which application has the focus.
    // Where it cannot, excluded applications cannot be held back, and the
    // settings say so instead of promising it.
    virtual bool reportsFocus() const { return true; }
};

class NoFocusedApplication final : public FocusedApplicationSource {
public:
    std::optional<RunningApplication> focusedApplication() override { return std::nullopt; }
    bool reportsFocus() const override { return false; }
};

} // namespace kestrova
