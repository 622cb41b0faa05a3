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
    // The second start's token for bringing a window forward travels with
    // the request; one that could not be a token is dropped, not the request.
    void secondStartAsksTheRunningAppToRaise_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("received");
        QTest::newRow("no token") << QByteArray() << QString();
        QTest::newRow("token") << QByteArray("kestrova-7f3a_TIME1700000000")
                               << "kestrova-7f3a_TIME1700000000";
        QTest::newRow("token of the longest kind")
            << QByteArray(1024, 'k') << QString(1024, QLatin1Char('k'));
        QTest::newRow("too long") << QByteArray(1025, 'k') << QString();
        QTest::newRow("with a space") << QByteArray("one two") << QString();
        QTest::newRow("with a new line") << QByteArray("one\nraise") << QString();
    }
    void secondStartAsksTheRunningAppToRaise() {
        QFETCH(QByteArray, token);
        QFETCH(QString, received);
        QTemporaryDir dir;
        const QString path = dir.filePath("run/app.socket");
        auto listening = InstanceChannel::listen(path);
        QVERIFY(listening.ok());
        auto channel = std::move(listening).value();
        QSignalSpy raised(channel.get(), &InstanceChannel::raiseRequested);

        // The asking side blocks, as a second start does before it exits;
        // run it on a thread so this event loop can answer.
        std::atomic<int> answer{-1};
        QThread *asker =
            QThread::create([&] { answer = InstanceChannel::askToRaise(path, 5000, token); });
        asker->start();
        QTRY_COMPARE_WITH_TIMEOUT(answer.load(), 1, 10000);
        asker->wait();
        delete asker;
        QCOMPARE(raised.size(), 1);
        QCOMPARE(raised.at(0).at(0).toString(), received);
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
        QVERIFY(InstanceChannel::listen(path).ok());
    }

    void otherRequestsAreIgnored_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("too long") << QByteArray(2000, 'x');
        QTest::newRow("another request") << QByteArray("raisex\n");
        QTest::newRow("empty token") << QByteArray("raise \n");
        QTest::newRow("control character in the token") << QByteArray("raise a\x01b\n");
        QTest::newRow("two words") << QByteArray("raise a b\n");
    }
    void otherRequestsAreIgnored() {
        QFETCH(QByteArray, line);
        QTemporaryDir dir;
        const QString path = dir.filePath("app.socket");
        auto listening = InstanceChannel::listen(path);
        QVERIFY(listening.ok());
        auto channel = std::move(listening).value();
        QSignalSpy raised(channel.get(), &InstanceChannel::raiseRequested);
        QLocalSocket socket;
        socket.connectToServer(path);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(line);
        QVERIFY(socket.waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 5000);
        QCOMPARE(raised.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
