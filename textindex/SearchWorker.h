#pragma once

#include "foundation/Result.h"
#include "textindex/TextSearch.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace kestrova::textindex {

// Runs searches for callers that must not wait (D-Bus methods answering
// later), on a thread of its own with its own read-only connection, one job
// after the other. The connection is opened at the first job and kept, so
// a launcher typing letter by letter does not reopen the index each time;
// a store that did not exist yet, or was replaced, is opened again at the
// next job.
// Jobs report back themselves (a queued call to the main thread).
// Destroying the worker ends the job in progress and joins the thread;
// jobs not started are run with the failure "stopping" so every caller
// still gets an answer.
class SearchWorker {
public:
    // Gets the open search, or why there is none.
    using Job = std::function<void(Result<TextSearch *> search)>;

    explicit SearchWorker(QString storePath, int maxQueued = 32);
    ~SearchWorker();
    SearchWorker(const SearchWorker &) = delete;
    SearchWorker &operator=(const SearchWorker &) = delete;

    // Queues `job`; false (and `job` not kept) when too many wait already.
    bool submit(Job job);

private:
    void run();

    const QString m_storePath;
    const int m_maxQueued;
    // Guards the queue and the flag.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    // Worker thread only.
    std::optional<TextSearch> m_search;
    struct stat m_opened {}; // the file m_search reads
    std::thread m_thread;    // last: it reads the fields above
};

} // namespace kestrova::textindex
