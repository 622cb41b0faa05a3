#include "MainQueue.h"

#include "foundation/ThreadHandOver.h"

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
    // The copy Qt keeps marks the hand-over itself (see handover::Handed).
    QMetaObject::invokeMethod(app, handover::wrap(std::move(work)), Qt::QueuedConnection);
}

void sync(const std::function<void()> &work) {
    if (isMainThread()) {
        work();
        return;
    }
    handover::release(&work);
    QMetaObject::invokeMethod(QCoreApplication::instance(), handover::wrap([&work] {
                                  handover::acquire(&work);
                                  work();
                                  handover::release(&work);
                              }),
                              Qt::BlockingQueuedConnection);
    handover::acquire(&work);
}

} // namespace kestrova::mainqueue
