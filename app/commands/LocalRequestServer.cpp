#include "app/commands/LocalRequestServer.h"

#include "foundation/PrivateFiles.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace kestrova {

namespace {
const QByteArray answer = QByteArrayLiteral("ok\n");
// Longer lines are not ours; they are cut off instead of buffered.
constexpr qint64 maxRequestBytes = 64;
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
                if (socket->readLine(maxRequestBytes) == m_request) {
                    emit requested();
                    socket->write(answer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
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
