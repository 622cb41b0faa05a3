// The local sockets a second process reaches the recorder through, under
// connections that never send anything and a process out of descriptors.
#include "recorder/LocalRequestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

const QByteArray request = QByteArrayLiteral("ping\n");
constexpr int eventBound = 10000;

// A connected socket that never writes: what an idle or hostile client is.
class IdleClient {
public:
    explicit IdleClient(const QString &path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    IdleClient(const IdleClient &) = delete;
    IdleClient &operator=(const IdleClient &) = delete;
    ~IdleClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    // The server closed its end: a read answers end of file at once.
    bool closedByServer() const {
        char byte = 0;
        return ::recv(m_fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int m_fd = -1;
};

// Sends the request from a thread, as another process would, so this
// thread's event loop can answer; answers whether it was confirmed.
bool sendFromAnotherThread(const QString &path) {
    std::atomic<int> answer{-1};
    std::unique_ptr<QThread> sender(QThread::create([&] {
        answer = LocalRequestServer::send(path, request, 5000,
                                          LocalRequestServer::WhenNobodyListens::giveUp);
    }));
    sender->start();
    QTest::qWaitFor([&] { return answer.load() != -1; }, eventBound);
    sender->wait();
    return answer.load() == 1;
}

// Lowers this process's descriptor limit for a while.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_applied = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool applied() const { return m_applied; }

private:
    rlimit m_saved{};
    bool m_applied = false;
};

// The lowest descriptor the next open would get.
int nextDescriptor() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

} // namespace

class TestLocalRequestServer : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString socketPath() const { return m_dir.filePath(QStringLiteral("run/test.socket")); }

private slots:
    // A client that connects and sends nothing is dropped after the idle
    // timeout; one that sends its line is still answered meanwhile.
    void idleConnectionsAreClosed() {
        LocalRequestServer::Limits limits;
        limits.idleTimeout = 300ms;
        auto listening = LocalRequestServer::listen(socketPath(), request, limits);
        QVERIFY(listening.ok());
        auto server = std::move(listening).value();
        IdleClient idle(socketPath());
        QVERIFY(idle.connected());
        QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 1, eventBound);
        QVERIFY(sendFromAnotherThread(socketPath()));
        QTRY_VERIFY_WITH_TIMEOUT(idle.closedByServer(), eventBound);
        QCOMPARE(server->connectionCount(), 0);
    }

    // Many idle clients hold no more than the cap, and a real request that
    // comes after them is answered long before any of them would time out.
    void idleConnectionsBeyondTheCapDoNotBlockARequest() {
        LocalRequestServer::Limits limits;
        limits.maxConnections = 4;
        limits.idleTimeout = 60s;
        auto listening = LocalRequestServer::listen(socketPath(), request, limits);
        QVERIFY(listening.ok());
        auto server = std::move(listening).value();
        std::vector<std::unique_ptr<IdleClient>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<IdleClient>(socketPath()));
            QVERIFY(idle.back()->connected());
            // Let the server take them, as it would between a flood's connects.
            if (i % 32 == 31)
                QCoreApplication::processEvents();
        }
        QSignalSpy requested(server.get(), &LocalRequestServer::requested);
        QVERIFY(sendFromAnotherThread(socketPath()));
        QCOMPARE(requested.size(), 1);
        QVERIFY(server->connectionCount() <= limits.maxConnections);
        // The older idle clients were closed to make room.
        QVERIFY(idle.front()->closedByServer());
    }

    // Out of descriptors, accepting fails: the socket keeps listening and the
    // waiting request is answered once descriptors are free again. And a
    // connection that would eat into the descriptors kept for captures is
    // closed at once.
    void acceptFailuresAndTheReserveKeepTheSocketListening_data() {
        QTest::addColumn<int>("reserve");
        QTest::addColumn<int>("room");
        QTest::newRow("no descriptor left") << 0 << 0;
        QTest::newRow("only the reserve left") << 16 << 8;
    }
    void acceptFailuresAndTheReserveKeepTheSocketListening() {
        QFETCH(int, reserve);
        QFETCH(int, room);
        LocalRequestServer::Limits limits;
        limits.reservedDescriptors = reserve;
        limits.acceptRetry = 50ms;
        auto listening = LocalRequestServer::listen(socketPath(), request, limits);
        QVERIFY(listening.ok());
        auto server = std::move(listening).value();
        // Connected before the limit falls: the kernel holds them for accept.
        IdleClient waiting(socketPath());
        QVERIFY(waiting.connected());
        {
            DescriptorLimit limit(rlim_t(nextDescriptor() + room));
            QVERIFY(limit.applied());
            QTest::qWait(200); // accept runs, and fails or refuses, meanwhile
            QCOMPARE(server->connectionCount(), 0);
        }
        QVERIFY(sendFromAnotherThread(socketPath()));
        if (reserve > 0)
            QVERIFY(waiting.closedByServer());
    }

    void pathsASocketCannotHaveAreRefusedWithTheReason_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("over 107 bytes") << QString(120, QLatin1Char('d')) + "/x.socket"
                                        << "is longer than the 107 bytes";
        QTest::newRow("a folder in the way") << "folder"
                                             << "cannot make the socket";
    }
    void pathsASocketCannotHaveAreRefusedWithTheReason() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("folder"))));
        auto server = LocalRequestServer::listen(m_dir.filePath(name), request);
        QVERIFY(!server.ok());
        const QString error = server.failure().message;
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("folder"))).isDir());
    }
};

QTEST_GUILESS_MAIN(TestLocalRequestServer)
#include "tst_localrequestserver.moc"
