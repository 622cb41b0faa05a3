#include "recorder/RecorderControl.h"

#include "foundation/RecorderLock.h"
#include "recorder/LocalRequestServer.h"

#include <QFileInfo>

namespace kestrova {

namespace {
const QByteArray pauseRequest = QByteArrayLiteral("pause-changed\n");
} // namespace

QString RecorderControl::socketPath() {
    return QFileInfo(RecorderLock::lockFilePath()).absolutePath() +
           QStringLiteral("/control.socket");
}

Result<std::unique_ptr<RecorderControl>> RecorderControl::listen(const QString &path) {
    Result<std::unique_ptr<LocalRequestServer>> server =
        LocalRequestServer::listen(path, pauseRequest);
    if (!server)
        return server.failure();
    return std::unique_ptr<RecorderControl>(new RecorderControl(std::move(server).value()));
}

RecorderControl::RecorderControl(std::unique_ptr<LocalRequestServer> server)
    : m_server(std::move(server)) {
    connect(m_server.get(), &LocalRequestServer::requested, this, &RecorderControl::pauseChanged);
}

RecorderControl::~RecorderControl() = default;

bool RecorderControl::announcePauseChanged(const QString &path, int timeoutMs) {
    return LocalRequestServer::send(path, pauseRequest, timeoutMs,
                                    LocalRequestServer::WhenNobodyListens::giveUp);
}

} // namespace kestrova
