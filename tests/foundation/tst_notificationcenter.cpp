#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <thread>

using namespace kestrova;

class TestNotificationCenter : public QObject {
    Q_OBJECT
private slots:
    void deliversSynchronouslyOnThePostingThreadToObserversOfTheName() {
        NotificationCenter center;
        QList<QString> received;
        Qt::HANDLE deliveredOn = nullptr;
        const auto token = center.addObserver(notifications::startingMovieCreation,
                                              [&](const Notification &notification) {
                                                  received.append(notification.name);
                                                  deliveredOn = QThread::currentThreadId();
                                              });
        center.addObserver(notifications::stopMovieExport,
                           [&](const Notification &) { received.append("wrong name"); });

        Qt::HANDLE postedOn = nullptr;
        std::thread worker([&] {
            postedOn = QThread::currentThreadId();
            center.post(notifications::startingMovieCreation);
        });
        worker.join();
        QCOMPARE(received, QList<QString>{notifications::startingMovieCreation});
        QCOMPARE(deliveredOn, postedOn);

        center.removeObserver(token);
        center.post(notifications::startingMovieCreation);
        QCOMPARE(received.size(), 1);
    }

    void observersTestTheObjectsKind() {
        NotificationCenter center;
        std::optional<FrameProgress> progress;
        QString malformed;
        center.addObserver(notifications::progressMovieCreation, [&](const Notification &n) {
            if (const auto *pair = n.objectAs<FrameProgress>())
                progress = *pair;
            else
                malformed = n.description();
        });

        center.post(notifications::progressMovieCreation, FrameProgress{5, 20});
        QCOMPARE(progress, std::optional<FrameProgress>(FrameProgress{5, 20}));

        progress.reset();
        center.post(notifications::progressMovieCreation, QStringLiteral("five of twenty"));
        QVERIFY(!progress);
        QCOMPARE(malformed, QStringLiteral("Notification {name = progress-movie-creation; object "
                                           "= five of twenty}"));
    }

    void exportRequestWithoutFolderFailsTheTestForAFolder() {
        NotificationCenter center;
        int accepted = 0;
        QString description;
        center.addObserver(notifications::exportRequested, [&](const Notification &n) {
            const auto *request = n.objectAs<ExportRequest>();
            if (request != nullptr && request->second)
                ++accepted;
            else
                description = n.description();
        });
        const QDateTime day = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        center.post(notifications::exportRequested,
                    ExportRequest{day, QUrl::fromLocalFile("/tmp/movies")});
        center.post(notifications::exportRequested, ExportRequest{day, std::nullopt});
        QCOMPARE(accepted, 1);
        QVERIFY(description.endsWith("object = (2023-11-14 22:13:20 +0000, nil)}"));
    }

    void postOnMainDeliversOnTheMainThreadInScheduledOrder() {
        NotificationCenter center;
        QList<qint64> order;
        bool allOnMain = true;
        center.addObserver(notifications::progressMovieCreation, [&](const Notification &n) {
            allOnMain = allOnMain && QThread::currentThread() == qApp->thread();
            order.append(n.objectAs<FrameProgress>()->first);
        });
        std::thread worker([&] {
            for (qint64 i = 1; i <= 100; ++i)
                center.postOnMain(notifications::progressMovieCreation, FrameProgress{i, 100});
        });
        worker.join();
        QVERIFY(order.isEmpty()); // nothing is delivered before the main loop runs
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 100, 5000);
        for (int i = 0; i < order.size(); ++i)
            QCOMPARE(order[i], qint64(i + 1));
        QVERIFY(allOnMain);
    }

    void observerMayRemoveItselfWhileBeingDelivered() {
        NotificationCenter center;
        int calls = 0;
        ScopedObserver observer;
        observer = ScopedObserver(
            notifications::stopMovieExport,
            [&](const Notification &) {
                ++calls;
                observer.reset();
            },
            center);
        center.post(notifications::stopMovieExport);
        center.post(notifications::stopMovieExport);
        QCOMPARE(calls, 1);
        QVERIFY(!observer.isActive());
    }

    void scopedObserverUnregistersWhenDestroyed() {
        NotificationCenter center;
        int calls = 0;
        {
            ScopedObserver observer(
                notifications::updatedFolderLocation, [&](const Notification &) { ++calls; },
                center);
            center.post(notifications::updatedFolderLocation);
        }
        center.post(notifications::updatedFolderLocation);
        QCOMPARE(calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestNotificationCenter)
#include "tst_notificationcenter.moc"
