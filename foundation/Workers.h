#pragma once

#include <functional>

class QThreadPool;

// Work handed to worker threads, counted until it is completely over, so that
// the process can wait for all of it before `main` returns. A worker that is
// still running while `exit()` destroys the program's statics touches freed
// memory: the process then ends with an abort instead of its exit status.
namespace kestrova::workers {

// Runs `work` on `pool` (the global pool when none is given). The work counts
// as outstanding until `work` has returned and everything it captured has been
// destroyed: a capture's destructor is work too.
void start(QThreadPool &pool, std::function<void()> work);
void start(std::function<void()> work);

// How much started work is not over yet.
int outstanding();

// Waits until no started work is outstanding. On the main thread the main
// queue keeps running meanwhile, so a worker waiting for it (mainqueue::sync)
// finishes too, and anything those workers start is waited for as well.
// Answers false, after logging how much is left, when work is still running
// after `timeoutMs` (a worker stuck in a system call must not keep a
// quitting process alive for ever).
bool joinAll(int timeoutMs = 20000);

} // namespace kestrova::workers
