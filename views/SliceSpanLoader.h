#pragma once

#include "store/PersistenceController.h"
#include "views/LatestRequestWorker.h"

#include <QObject>
#include <QString>

#include <optional>

namespace kestrova {

// Reads the per-hour counts of a range of captures on a thread of its own,
// through a separate read-only connection to the store file, so that a long
// range never holds up the main thread. Only the newest request matters; one
// not started yet is replaced by the next. Results come back through
// `loaded` on the loader's (main) thread. Destroying the loader waits for a
// read in progress to end.
class SliceSpanLoader : public QObject {
    Q_OBJECT
public:
    using Result = kestrova::Result<PersistenceController::SliceSpanSnapshot>;

    explicit SliceSpanLoader(QObject *parent = nullptr);
    ~SliceSpanLoader() override;

    quint64 request(const QString &storePath, std::optional<qint64> since);

signals:
    void loaded(quint64 requestId, const kestrova::SliceSpanLoader::Result &result);

private:
    struct Request {
        QString storePath;
        std::optional<qint64> since;
    };

    LatestRequestWorker<Request> m_worker;
};

} // namespace kestrova
