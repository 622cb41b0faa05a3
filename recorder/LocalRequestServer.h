#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace kestrova {

// One fixed request line on a per-user local socket, answered "ok" once it
// was handled: how a second process asks the recorder that runs to do one
// thing. The line may carry one word after the request, separated by a
// space (printable ASCII, at most maxArgumentBytes), such as the desktop's
// token for bringing a window forward. Only the holder of the recorder lock listens, so a leftover
// socket file from a crash is safely replaced. Lives on the main thread.
class LocalRequestServer : public QObject {
    Q_OBJECT
public:
    // Starts listening at `path` for `request` (one line, with its "\n");
    // answers null (with `error` set) when it cannot.
    static std::unique_ptr<LocalRequestServer> listen(const QString &path, QByteArray request,
                                                      QString *error = nullptr);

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

signals:
    // Emitted before the answer goes out, so a sender that got its answer
    // knows the request was acted on.
    void requested(const QByteArray &argument);

private:
    LocalRequestServer(QLocalServer *server, QByteArray request);
    QLocalServer *m_server;
    QByteArray m_request;
};

} // namespace kestrova
