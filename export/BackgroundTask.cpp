#include "export/BackgroundTask.h"

#include "foundation/Workers.h"

#include <QThreadPool>

namespace kestrova {

void startBackgroundTask(std::function<void()> work) {
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(256);
        return created;
    }();
    workers::start(*pool, std::move(work));
}

} // namespace kestrova
