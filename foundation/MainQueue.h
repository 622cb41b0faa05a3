#pragma once

#include <functional>

// The main thread's queue: the Qt event loop of the QCoreApplication. Work
// scheduled here runs on the main thread in the order it was scheduled.
namespace kestrova::mainqueue {

bool isMainThread();

// Schedules `work` to run later on the main thread and returns at once.
void async(std::function<void()> work);

// Runs `work` on the main thread and returns when it has run. Called on the
// main thread it runs `work` inline, so it never waits on itself. A worker that
// calls this blocks until the main thread's event loop reaches the work: the
// main thread must never wait for such a worker without processing events.
void sync(const std::function<void()> &work);

} // namespace kestrova::mainqueue
