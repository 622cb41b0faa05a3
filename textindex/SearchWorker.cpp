#include "textindex/SearchWorker.h"

#include <QFile>

#include <sys/stat.h>

namespace kestrova::textindex {

SearchWorker::SearchWorker(QString storePath, int maxQueued)
    : m_storePath(std::move(storePath))
    , m_maxQueued(maxQueued) {
    m_thread = std::thread([this] { run(); });
}

SearchWorker::~SearchWorker() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    m_thread.join();
    for (Job &job : dropped)
        job(Failure{QStringLiteral("Kestrova is stopping.")});
}

bool SearchWorker::submit(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || int(m_queue.size()) >= m_maxQueued)
            return false;
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void SearchWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // An index replaced meanwhile (rebuilt after damage) is another
        // file under the same name: the open connection would read the old.
        struct stat now {};
        const bool exists = ::stat(QFile::encodeName(m_storePath).constData(), &now) == 0;
        if (m_search && (!exists || now.st_dev != m_opened.st_dev || now.st_ino != m_opened.st_ino))
            m_search.reset();
        if (!m_search) {
            // Nothing captured yet is no failure: there is nothing to find.
            if (!exists) {
                job(Failure{QStringLiteral("Nothing has been captured yet.")});
                continue;
            }
            Result<TextSearch> opened = TextSearch::openUpgrading(m_storePath);
            if (!opened) {
                job(opened.failure());
                continue;
            }
            m_search.emplace(std::move(opened).value());
            m_opened = now;
        }
        job(&*m_search);
    }
}

} // namespace kestrova::textindex
