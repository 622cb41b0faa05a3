#include "MainQueue.h"

#include "foundation/ThreadHandOver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <memory>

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
    // The function object's new home is the hand-over point: it lives from
    // here until it has run.
    auto handed = std::make_shared<std::function<void()>>(std::move(work));
    handover::release(handed.get());
    QMetaObject::invokeMethod(app, handover::wrap([handed] {
                                  handover::acquire(handed.get());
                                  (*handed)();
                              }),
                              Qt::QueuedConnection);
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
