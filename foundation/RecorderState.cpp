#include "RecorderState.h"

#include "foundation/RecorderLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kestrova {

QString RecorderState::filePath() {
    return QFileInfo(RecorderLock::lockFilePath()).absolutePath() + QStringLiteral("/app-state");
}

void RecorderState::publish(bool recording) {
    // The lock made the folder; without it there is no one to tell.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(recording ? "recording\n" : "paused\n");
    file.commit();
}

std::optional<bool> RecorderState::read() {
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray state = file.readAll().trimmed();
    if (state == "recording")
        return true;
    if (state == "paused")
        return false;
    return std::nullopt;
}

void RecorderState::withdraw() {
    QFile::remove(filePath());
}

} // namespace kestrova
