#include "recorder/LocalRequestServer.h"

#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrova {

namespace {
const QByteArray answerLine = QByteArrayLiteral("ok\n");
// Connections beyond the cap wait here, in the kernel, costing no descriptor.
constexpr int listenBacklog = 64;
// Longer lines are not ours; they are cut off instead of buffered.
constexpr qint64 maxRequestBytes = 64 + LocalRequestServer::maxArgumentBytes;

bool isWord(const QByteArray &argument) {
    return argument.size() <= LocalRequestServer::maxArgumentBytes &&
           std::all_of(argument.cbegin(), argument.cend(),
                       [](char c) { return c > ' ' && c < 0x7f; });
}

// The argument of `line` when it is `request` with or without one.
std::optional<QByteArray> argumentOf(const QByteArray &line, const QByteArray &request) {
    if (line == request)
        return QByteArray();
    const QByteArray prefix = request.chopped(1) + ' ';
    if (!line.startsWith(prefix) || !line.endsWith('\n'))
        return std::nullopt;
    const QByteArray argument = line.mid(prefix.size(), line.size() - prefix.size() - 1);
    if (argument.isEmpty() || !isWord(argument))
        return std::nullopt;
    return argument;
}
constexpr qint64 retryPauseMs = 100;
} // namespace

Result<std::unique_ptr<LocalRequestServer>> LocalRequestServer::listen(const QString &path,
                                                                       QByteArray request) {
    return listen(path, std::move(request), Limits{});
}

Result<std::unique_ptr<LocalRequestServer>>
LocalRequestServer::listen(const QString &path, QByteArray request, const Limits &limits) {
    auto fail = [](const QString &why) -> Result<std::unique_ptr<LocalRequestServer>> {
        return Failure{why};
    };
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || std::size_t(encoded.size()) >= sizeof(address.sun_path))
        return fail(QStringLiteral("the socket path “%1” is longer than the %2 bytes a local "
                                   "socket's name may have")
                        .arg(path)
                        .arg(sizeof(address.sun_path) - 1));
    std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
    (void)privatefiles::makeFolder(QFileInfo(path).absolutePath());
    // A leftover of a crashed holder; a folder in the way stays and is reported.
    ::unlink(encoded.constData());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    auto failClosing = [&](const QString &what) {
        const int saved = errno;
        ::close(listener);
        return fail(what + QString::fromLocal8Bit(std::strerror(saved)));
    };
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return failClosing(QStringLiteral("cannot make the socket “%1”: ").arg(path));
    // Only its owner may connect; the folder it is in is private too.
    if (::chmod(encoded.constData(), S_IRUSR | S_IWUSR) != 0 ||
        ::listen(listener, listenBacklog) != 0) {
        const int saved = errno;
        ::unlink(encoded.constData());
        errno = saved;
        return failClosing(QStringLiteral("cannot listen at “%1”: ").arg(path));
    }
    return std::unique_ptr<LocalRequestServer>(
        new LocalRequestServer(listener, path, std::move(request), limits));
}

LocalRequestServer::LocalRequestServer(int listener, QString path, QByteArray request,
                                       const Limits &limits)
    : m_listener(listener)
    , m_path(std::move(path))
    , m_request(std::move(request))
    , m_limits(limits)
    , m_acceptable(new QSocketNotifier(listener, QSocketNotifier::Read, this))
    , m_acceptAgain(new QTimer(this)) {
    m_acceptAgain->setSingleShot(true);
    m_acceptAgain->setInterval(m_limits.acceptRetry);
    connect(m_acceptAgain, &QTimer::timeout, this, [this] {
        m_acceptable->setEnabled(true);
        acceptPending();
    });
    connect(m_acceptable, &QSocketNotifier::activated, this, [this] { acceptPending(); });
}

void LocalRequestServer::acceptPending() {
    for (;;) {
        const int descriptor =
            ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            m_acceptFailureLogged = false;
            adopt(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the waiting connections stay queued
        // in the socket and are taken once there is room again; the socket
        // itself keeps listening.
        if (!m_acceptFailureLogged) {
            logLine(QStringLiteral("Local socket %1 cannot accept a connection for now: %2")
                        .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
            m_acceptFailureLogged = true;
        }
        m_acceptable->setEnabled(false);
        m_acceptAgain->start();
        return;
    }
}

void LocalRequestServer::adopt(int descriptor) {
    // Descriptors are handed out lowest first: one this high means fewer
    // than the reserve are left for captures and their index.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        rlim_t(descriptor) + rlim_t(m_limits.reservedDescriptors) >= limit.rlim_cur) {
        ::close(descriptor);
        return;
    }
    if (int(m_connections.size()) >= m_limits.maxConnections) {
        QLocalSocket *oldest = m_connections.front();
        forget(oldest);
        oldest->abort();
        oldest->deleteLater();
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(qintptr(descriptor), QLocalSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    m_connections.push_back(socket);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        forget(socket);
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
    // Whoever has not sent a whole line by then never will.
    QTimer::singleShot(m_limits.idleTimeout, socket, [this, socket] {
        forget(socket);
        socket->abort();
        socket->deleteLater();
    });
    // A line may have arrived with the connection.
    if (socket->bytesAvailable() > 0)
        answer(socket);
}

void LocalRequestServer::answer(QLocalSocket *socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maxRequestBytes) {
            forget(socket);
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    if (const auto argument = argumentOf(socket->readLine(maxRequestBytes + 1), m_request)) {
        emit requested(*argument);
        socket->write(answerLine);
        socket->flush();
    }
    socket->disconnectFromServer();
}

void LocalRequestServer::forget(QLocalSocket *socket) {
    m_connections.remove(socket);
}

int LocalRequestServer::connectionCount() const {
    return int(m_connections.size());
}

QByteArray LocalRequestServer::withArgument(const QByteArray &request, const QByteArray &argument) {
    // A token that cannot travel is dropped: the request still counts.
    if (argument.isEmpty() || !isWord(argument))
        return request;
    return request.chopped(1) + ' ' + argument + '\n';
}

LocalRequestServer::~LocalRequestServer() {
    m_acceptable->setEnabled(false);
    ::close(m_listener);
    ::unlink(QFile::encodeName(m_path).constData());
}

bool LocalRequestServer::send(const QString &path, const QByteArray &request, int timeoutMs,
                              WhenNobodyListens whenNobodyListens) {
    const QDeadlineTimer deadline(timeoutMs);
    auto remaining = [&] {
        return int(qMax<qint64>(1, deadline.remainingTime()));
    };
    do {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(remaining())) {
            socket.write(request);
            if (!socket.waitForBytesWritten(remaining()))
                return false;
            while (!socket.canReadLine() && socket.waitForReadyRead(remaining())) {
            }
            return socket.readLine(maxRequestBytes) == answerLine;
        }
        if (whenNobodyListens == WhenNobodyListens::giveUp)
            return false;
        QThread::msleep(quint64(qMin<qint64>(retryPauseMs, deadline.remainingTime())));
    } while (!deadline.hasExpired());
    return false;
}

} // namespace kestrova
