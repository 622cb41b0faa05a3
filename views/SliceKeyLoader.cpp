#include "SliceKeyLoader.h"

namespace kestrova {

SliceKeyLoader::SliceKeyLoader(QObject *parent)
    : QObject(parent) {
    m_thread = std::thread([this] { run(); });
}

SliceKeyLoader::~SliceKeyLoader() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_next.reset();
    }
    m_wake.notify_all();
    m_thread.join();
}

quint64 SliceKeyLoader::request(const QString &storePath, std::optional<qint64> since) {
    quint64 id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = ++m_lastId;
        m_next = Request{id, storePath, since};
    }
    m_wake.notify_one();
    return id;
}

void SliceKeyLoader::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || m_next.has_value(); });
            if (m_stopping)
                return;
            request = std::move(*m_next);
            m_next.reset();
        }
        Result result = PersistenceController::readSliceKeys(request.storePath, request.since);
        // Dropped with the loader if it goes first (it joins this thread).
        QMetaObject::invokeMethod(
            this, [this, id = request.id, result = std::move(result)] { emit loaded(id, result); },
            Qt::QueuedConnection);
    }
}

} // namespace kestrova
