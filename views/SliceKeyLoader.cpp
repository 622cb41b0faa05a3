#include "SliceKeyLoader.h"

namespace kestrova {

SliceKeyLoader::SliceKeyLoader(QObject *parent)
    : QObject(parent)
    , m_worker([this](quint64 id, Request request) {
        Result result = PersistenceController::readSliceKeys(request.storePath, request.since);
        // Dropped with the loader if it goes first (its worker joins this thread).
        QMetaObject::invokeMethod(
            this, [this, id, result = std::move(result)] { emit loaded(id, result); },
            Qt::QueuedConnection);
    }) {}

SliceKeyLoader::~SliceKeyLoader() = default;

quint64 SliceKeyLoader::request(const QString &storePath, std::optional<qint64> since) {
    return m_worker.request(Request{storePath, since});
}

} // namespace kestrova
