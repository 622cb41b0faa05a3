#pragma once

#include "foundation/Result.h"

#include <QObject>
#include <QString>

#include <memory>

namespace kestrova {

class LocalRequestServer;

// Lets a second start of the desktop app hand over to the running one: the
// running app listens on a per-user local socket, the second start asks it to
// raise its window and exits. Only the holder of the recorder lock listens,
// so a leftover socket file from a crash is safely replaced.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // Next to the recorder lock, in the user's runtime folder.
    static QString socketPath();

    // Starts listening, or answers why it cannot.
    static Result<std::unique_ptr<InstanceChannel>> listen(const QString &path);
    // Asks the running app to raise its window, handing on the token the
    // desktop gave this start for bringing a window forward (Wayland's
    // XDG_ACTIVATION_TOKEN; empty: none). Answers whether it confirmed
    // within `timeoutMs`.
    static bool askToRaise(const QString &path, int timeoutMs,
                           const QByteArray &activationToken = {});

    ~InstanceChannel() override;

signals:
    void raiseRequested(const QString &activationToken);

private:
    explicit InstanceChannel(std::unique_ptr<LocalRequestServer> server);
    std::unique_ptr<LocalRequestServer> m_server;
};

} // namespace kestrova
