#include "app/commands/RecorderControl.h"

#include "foundation/PrivateFiles.h"
#include "foundation/RecorderLock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace kestrova {

namespace {
const QByteArray pauseRequest = QByteArrayLiteral("pause-changed\n");
const QByteArray answer = QByteArrayLiteral("ok\n");
constexpr qint64 maxRequestBytes = 64;
} // namespace

QString RecorderControl::socketPath() {
    return QFileInfo(RecorderLock::lockFilePath()).absolutePath() +
           QStringLiteral("/control.socket");
}

QLocalServer *listenForUser(const QString &path, QString *error) {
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
    return server;
}

std::unique_ptr<RecorderControl> RecorderControl::listen(const QString &path, QString *error) {
    QLocalServer *server = listenForUser(path, error);
    if (server == nullptr)
        return nullptr;
    return std::unique_ptr<RecorderControl>(new RecorderControl(server));
}

RecorderControl::RecorderControl(QLocalServer *server)
    : m_server(server) {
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
                if (socket->readLine(maxRequestBytes) == pauseRequest) {
                    emit pauseChanged();
                    socket->write(answer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

RecorderControl::~RecorderControl() {
    m_server->close();
}

bool RecorderControl::announcePauseChanged(const QString &path, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    auto remaining = [&] {
        return int(qMax<qint64>(1, deadline.remainingTime()));
    };
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(remaining()))
        return false;
    socket.write(pauseRequest);
    if (!socket.waitForBytesWritten(remaining()))
        return false;
    while (!socket.canReadLine() && socket.waitForReadyRead(remaining())) {
    }
    return socket.readLine(maxRequestBytes) == answer;
}

} // namespace kestrova
