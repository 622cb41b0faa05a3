#pragma once

#include "capture/TickOutcome.h"
#include "foundation/Result.h"

#include <QSet>
#include <QString>

#include <functional>

namespace kestrova {

class CaptureSource;
class PersistenceController;
class Preferences;

// What `kestrova record` makes sure of before it starts: that a capture can
// be saved at all. Each refusal says what is wrong and what to do.
namespace recordchecks {

// The working folder is set, found, writable, and its capture folder is one
// of ours (or can be made).
Result<void> checkFolder(Preferences &preferences);
// The index can be written (not read-only, not locked by another program).
Result<void> checkIndex(PersistenceController &store);
// There is a screen to capture.
Result<void> checkScreen(CaptureSource &source);

} // namespace recordchecks

// Tells the terminal why ticks fail, once for each new reason: a recorder
// that fails every 3 seconds for the same reason says so once, not 1200
// times an hour. After a capture is saved again, a reason that comes back is
// told again.
class TickFailureReporter {
public:
    using Print = std::function<void(const QString &line)>;
    explicit TickFailureReporter(Print print);

    void report(const TickOutcome &outcome);
    int savedCount() const { return m_saved; }
    // Ticks that tried to capture: paused or waiting ones did not.
    int attemptCount() const { return m_attempts; }

private:
    Print m_print;
    QSet<QString> m_told;
    int m_saved = 0;
    int m_attempts = 0;
};

} // namespace kestrova
