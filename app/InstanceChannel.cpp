#include "app/InstanceChannel.h"

#include "app/commands/RecorderControl.h"
#include "foundation/RecorderLock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace kestrova {

namespace {
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raiseAnswer = QByteArrayLiteral("ok\n");
constexpr qint64 maxRequestBytes = 64;
constexpr qint64 retryPauseMs = 100;
} // namespace

QString InstanceChannel::socketPath() {
    return RecorderLock::runtimeFolder() + QStringLiteral("/app.socket");
}

std::unique_ptr<InstanceChannel> InstanceChannel::listen(const QString &path, QString *error) {
    QLocalServer *server = listenForUser(path, error);
    if (server == nullptr)
        return nullptr;
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(server));
}

InstanceChannel::InstanceChannel(QLocalServer *server)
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
                if (socket->readLine(maxRequestBytes) == raiseRequest) {
                    socket->write(raiseAnswer);
                    socket->flush();
                    emit raiseRequested();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

InstanceChannel::~InstanceChannel() {
    m_server->close();
}

bool InstanceChannel::askToRaise(const QString &path, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // The running app may be between taking the lock and listening; retry
    // until the deadline.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            socket.write(raiseRequest);
            if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
                return false;
            while (!socket.canReadLine() &&
                   socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            }
            return socket.readLine(maxRequestBytes) == raiseAnswer;
        }
        QThread::msleep(quint64(qMin<qint64>(retryPauseMs, deadline.remainingTime())));
    }
    return false;
}

} // namespace kestrova
