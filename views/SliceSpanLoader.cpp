#include "SliceSpanLoader.h"

#include "foundation/ThreadHandOver.h"

namespace kestrova {

SliceSpanLoader::SliceSpanLoader(QObject *parent)
    : QObject(parent)
    , m_worker([this](quint64 id, Request request) {
        Result result = PersistenceController::readSliceSpans(request.storePath, request.since);
        // Dropped with the loader if it goes first (its worker joins this thread).
        QMetaObject::invokeMethod(this, handover::wrap([this, id, result = std::move(result)] {
                                      emit loaded(id, result);
                                  }),
                                  Qt::QueuedConnection);
    }) {}

SliceSpanLoader::~SliceSpanLoader() = default;

quint64 SliceSpanLoader::request(const QString &storePath, std::optional<qint64> since) {
    return m_worker.request(Request{storePath, since});
}

} // namespace kestrova
