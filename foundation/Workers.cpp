#include "Workers.h"

#include "foundation/ThreadHandOver.h"

#include "Log.h"
#include "MainQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace kestrova::workers {

namespace {

// Never destroyed: work may end while the statics are being torn down.
struct Ledger {
    std::mutex mutex;
    std::condition_variable changed;
    int outstanding = 0; // guarded by mutex
};

Ledger &ledger() {
    static auto *instance = new Ledger;
    return *instance;
}

// For the exit tests: KESTROVA_HOLD_WORKER_END_MS=N keeps every finished
// worker N ms longer before its captures are destroyed, then writes
// "kestrova: held worker ended" to standard error. A process that returns
// from main without waiting for its workers never prints that line.
int holdAtEndMs() {
    static const int hold = qEnvironmentVariableIntValue("KESTROVA_HOLD_WORKER_END_MS");
    return hold;
}

class Outstanding {
public:
    Outstanding() {
        std::lock_guard lock(ledger().mutex);
        ++ledger().outstanding;
    }
    Outstanding(const Outstanding &) = delete;
    Outstanding &operator=(const Outstanding &) = delete;
    ~Outstanding() {
        std::lock_guard lock(ledger().mutex);
        --ledger().outstanding;
        ledger().changed.notify_all();
    }
};

} // namespace

void start(QThreadPool &pool, std::function<void()> work) {
    // Counted from the moment it is handed over: work that starts more work
    // is still outstanding when the new work is counted.
    auto token = std::make_shared<Outstanding>();
    pool.start(handover::wrap([work = std::move(work), token = std::move(token)]() mutable {
        work();
        if (holdAtEndMs() > 0)
            QThread::msleep(unsigned(holdAtEndMs()));
        work = nullptr;
        if (holdAtEndMs() > 0)
            std::fputs("kestrova: held worker ended\n", stderr);
        token.reset();
    }));
}

void start(std::function<void()> work) {
    start(*QThreadPool::globalInstance(), std::move(work));
}

int outstanding() {
    std::lock_guard lock(ledger().mutex);
    return ledger().outstanding;
}

bool joinAll(int timeoutMs) {
    const bool runQueue = QCoreApplication::instance() != nullptr && mainqueue::isMainThread();
    const QDeadlineTimer deadline(timeoutMs);
    Ledger &book = ledger();
    std::unique_lock lock(book.mutex);
    while (book.outstanding > 0) {
        if (deadline.hasExpired()) {
            const int left = book.outstanding;
            lock.unlock();
            logLine(QStringLiteral("Quitting with %1 workers still running").arg(left));
            return false;
        }
        if (runQueue) {
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            lock.lock();
        }
        book.changed.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return book.outstanding == 0; });
    }
    return true;
}

} // namespace kestrova::workers
