#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrova {

// Runs `work` for requests on a thread of its own, where only the newest
// request matters: one that has not started yet is replaced by the next, so
// a user scrubbing fast never builds a queue. Destroying the worker waits for
// the request in progress to end; requests not started are dropped.
template <typename Request> class LatestRequestWorker {
public:
    using Work = std::function<void(quint64 requestId, Request request)>;

    explicit LatestRequestWorker(Work work)
        : m_work(std::move(work)) {
        m_thread = std::thread([this] { run(); });
    }

    ~LatestRequestWorker() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_next.reset();
        }
        m_wake.notify_all();
        m_thread.join();
    }

    LatestRequestWorker(const LatestRequestWorker &) = delete;
    LatestRequestWorker &operator=(const LatestRequestWorker &) = delete;

    // Answers the request's id; ids only grow.
    quint64 request(Request request) {
        quint64 id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_lastId;
            m_next.emplace(id, std::move(request));
        }
        m_wake.notify_one();
        return id;
    }

private:
    void run() {
        for (;;) {
            std::optional<std::pair<quint64, Request>> next;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || m_next.has_value(); });
                if (m_stopping)
                    return;
                next = std::move(m_next);
                m_next.reset();
            }
            m_work(next->first, std::move(next->second));
        }
    }

    Work m_work; // called on m_thread only
    // Guards m_next, m_stopping and m_lastId. Never held while m_work runs,
    // so a request can replace the next one during a decode.
    std::mutex m_mutex;
    std::condition_variable m_wake; // with m_mutex: m_next or m_stopping
    std::optional<std::pair<quint64, Request>> m_next;
    bool m_stopping = false;
    quint64 m_lastId = 0;
    std::thread m_thread; // last: starts once everything it reads exists
};

} // namespace kestrova
