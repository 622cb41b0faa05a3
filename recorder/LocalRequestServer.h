#pragma once

#include "foundation/Result.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <list>
#include <memory>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

namespace kestrova {

// One fixed request line on a per-user local socket, answered "ok" once it
// was handled: how a second process asks the recorder that runs to do one
// thing. The line may carry one word after the request, separated by a
// space (printable ASCII, at most maxArgumentBytes), such as the desktop's
// token for bringing a window forward. Only the holder of the recorder lock
// listens, so a leftover socket file from a crash is safely replaced. Lives on
// the main thread.
//
// Anyone of the same user can connect, so no connection may cost the
// recorder more than a moment and a descriptor: each one is closed when its
// line has not come within the idle timeout, a new one beyond the cap closes
// the oldest (a real sender writes its line at once), and none is taken when
// that would leave fewer than the reserve of descriptors for captures. When
// accepting fails the socket keeps listening and accepts again a little
// later.
class LocalRequestServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        std::chrono::milliseconds idleTimeout{3000};
        int maxConnections = 8;
        int reservedDescriptors = 64;
        std::chrono::milliseconds acceptRetry{250};
    };
    // Starts listening at `path` for `request` (one line, with its "\n");
    // answers why not, in words that follow "cannot reach this recorder: ".
    static Result<std::unique_ptr<LocalRequestServer>>
    listen(const QString &path, QByteArray request, const Limits &limits);
    // The same with the standard limits.
    static Result<std::unique_ptr<LocalRequestServer>> listen(const QString &path,
                                                              QByteArray request);

    static constexpr qsizetype maxArgumentBytes = 1024;

    // `request` with `argument` (empty: none), ready to send.
    static QByteArray withArgument(const QByteArray &request, const QByteArray &argument);

    enum class WhenNobodyListens { giveUp, retryUntilDeadline };
    // Sends `request` and answers whether it was confirmed within
    // `timeoutMs`. The listener may be between taking the lock and
    // listening; `retryUntilDeadline` covers that window.
    static bool send(const QString &path, const QByteArray &request, int timeoutMs,
                     WhenNobodyListens whenNobodyListens);

    ~LocalRequestServer() override;

    // Connections held open now.
    int connectionCount() const;

signals:
    // Emitted before the answer goes out, so a sender that got its answer
    // knows the request was acted on.
    void requested(const QByteArray &argument);

private:
    LocalRequestServer(int listener, QString path, QByteArray request, const Limits &limits);
    void acceptPending();
    void adopt(int descriptor);
    void answer(QLocalSocket *socket);
    void forget(QLocalSocket *socket);

    int m_listener;
    QString m_path;
    QByteArray m_request;
    Limits m_limits;
    QSocketNotifier *m_acceptable;
    QTimer *m_acceptAgain;
    std::list<QLocalSocket *> m_connections; // oldest first
    bool m_acceptFailureLogged = false;
};

} // namespace kestrova
