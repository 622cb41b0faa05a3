#pragma once

#include "foundation/Result.h"

#include <QObject>
#include <QString>

#include <memory>

namespace kestrova {

class LocalRequestServer;

// How `kestrova pause` and `kestrova resume` reach the recorder that runs
// (the desktop app or `kestrova record`): the pause itself is a preference
// every tick re-reads, and this per-user local socket tells the recorder to
// show and announce the change at once. Only the holder of the recorder
// lock listens, so a leftover socket file from a crash is safely replaced.
class RecorderControl : public QObject {
    Q_OBJECT
public:
    // Next to the recorder lock, in the user's runtime folder.
    static QString socketPath();

    // Starts listening, or answers why it cannot.
    static Result<std::unique_ptr<RecorderControl>> listen(const QString &path);
    // Tells the running recorder that the pause changed. Answers whether one
    // confirmed within `timeoutMs` (false when none runs).
    static bool announcePauseChanged(const QString &path, int timeoutMs);

    ~RecorderControl() override;

signals:
    void pauseChanged();

private:
    explicit RecorderControl(std::unique_ptr<LocalRequestServer> server);
    std::unique_ptr<LocalRequestServer> m_server;
};

} // namespace kestrova
