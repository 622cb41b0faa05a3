#include "recorder/LocalRequestServer.h"

#include "foundation/PrivateFiles.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <optional>

namespace kestrova {

namespace {
const QByteArray answer = QByteArrayLiteral("ok\n");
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

std::unique_ptr<LocalRequestServer> LocalRequestServer::listen(const QString &path,
                                                               QByteArray request, QString *error) {
    (void)privatefiles::makeFolder(QFileInfo(path).absolutePath());
    QLocalServer::removeServer(path);
    auto *server = new QLocalServer;
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        if (error != nullptr)
            *error = server->errorString();
        delete server;
        return nullptr;
    }
    return std::unique_ptr<LocalRequestServer>(new LocalRequestServer(server, std::move(request)));
}

LocalRequestServer::LocalRequestServer(QLocalServer *server, QByteArray request)
    : m_server(server)
    , m_request(std::move(request)) {
    m_server->setParent(this);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > maxRequestBytes)
                        socket->abort();
                    return;
                }
                if (const auto argument =
                        argumentOf(socket->readLine(maxRequestBytes + 1), m_request)) {
                    emit requested(*argument);
                    socket->write(answer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

QByteArray LocalRequestServer::withArgument(const QByteArray &request, const QByteArray &argument) {
    // A token that cannot travel is dropped: the request still counts.
    if (argument.isEmpty() || !isWord(argument))
        return request;
    return request.chopped(1) + ' ' + argument + '\n';
}

LocalRequestServer::~LocalRequestServer() {
    m_server->close();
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
            return socket.readLine(maxRequestBytes) == answer;
        }
        if (whenNobodyListens == WhenNobodyListens::giveUp)
            return false;
        QThread::msleep(quint64(qMin<qint64>(retryPauseMs, deadline.remainingTime())));
    } while (!deadline.hasExpired());
    return false;
}

} // namespace kestrova
