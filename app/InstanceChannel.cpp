#include "app/InstanceChannel.h"

#include "foundation/RecorderLock.h"
#include "recorder/LocalRequestServer.h"

namespace kestrova {

namespace {
const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
} // namespace

QString InstanceChannel::socketPath() {
    return RecorderLock::runtimeFolder() + QStringLiteral("/app.socket");
}

Result<std::unique_ptr<InstanceChannel>> InstanceChannel::listen(const QString &path) {
    Result<std::unique_ptr<LocalRequestServer>> server =
        LocalRequestServer::listen(path, raiseRequest);
    if (!server)
        return server.failure();
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(std::move(server).value()));
}

InstanceChannel::InstanceChannel(std::unique_ptr<LocalRequestServer> server)
    : m_server(std::move(server)) {
    connect(m_server.get(), &LocalRequestServer::requested, this,
            [this](const QByteArray &token) { emit raiseRequested(QString::fromLatin1(token)); });
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::askToRaise(const QString &path, int timeoutMs,
                                 const QByteArray &activationToken) {
    // The running app may be between taking the lock and listening.
    return LocalRequestServer::send(
        path, LocalRequestServer::withArgument(raiseRequest, activationToken), timeoutMs,
        LocalRequestServer::WhenNobodyListens::retryUntilDeadline);
}

} // namespace kestrova
