#include "app/InstanceChannel.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace kestrova;

// The hand-over between a second start of the app and the running one.
class TestInstanceChannel : public QObject {
    Q_OBJECT
private slots:
    void secondStartAsksTheRunningAppToRaise() {
        QTemporaryDir dir;
        const QString path = dir.filePath("run/app.socket");
        auto channel = InstanceChannel::listen(path);
        QVERIFY(channel != nullptr);
        QSignalSpy raised(channel.get(), &InstanceChannel::raiseRequested);

        // The asking side blocks, as a second start does before it exits;
        // run it on a thread so this event loop can answer.
        std::atomic<int> answer{-1};
        QThread *asker = QThread::create([&] { answer = InstanceChannel::askToRaise(path, 5000); });
        asker->start();
        QTRY_COMPARE_WITH_TIMEOUT(answer.load(), 1, 10000);
        asker->wait();
        delete asker;
        QCOMPARE(raised.size(), 1);
    }

    void nobodyListeningAnswersNoWithinTheTimeout() {
        QTemporaryDir dir;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(!InstanceChannel::askToRaise(dir.filePath("app.socket"), 300));
        QVERIFY(elapsed.elapsed() < 3000);
    }

    void leftoverSocketFileIsReplaced() {
        QTemporaryDir dir;
        const QString path = dir.filePath("app.socket");
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        QVERIFY(InstanceChannel::listen(path) != nullptr);
    }

    void otherRequestsAreIgnored() {
        QTemporaryDir dir;
        const QString path = dir.filePath("app.socket");
        auto channel = InstanceChannel::listen(path);
        QVERIFY(channel != nullptr);
        QSignalSpy raised(channel.get(), &InstanceChannel::raiseRequested);
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(QByteArray(200, 'x'));
        QVERIFY(socket.waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 5000);
        QCOMPARE(raised.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
