#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace kestrova::mainqueue {

bool isMainThread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void async(std::function<void()> work) {
    QCoreApplication *app = QCoreApplication::instance();
    if (app == nullptr) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void sync(const std::function<void()> &work) {
    if (isMainThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), work, Qt::BlockingQueuedConnection);
}

} // namespace kestrova::mainqueue
