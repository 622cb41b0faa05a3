#pragma once

#include <functional>

namespace kestrova {

// Runs `work` on a worker thread of the export's own pool and returns at once.
// The pool grows with demand, so a long export never holds up the start of
// another one, and never borrows the threads other parts of the app rely on.
void startBackgroundTask(std::function<void()> work);

} // namespace kestrova
