#pragma once

#include "foundation/Result.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace kestrova {

class MainScene;
class PersistenceController;

// What a launcher asks the desktop app's window to do, whether it arrives on
// the session bus (the app runs) or on the command line (the launcher
// started it): "--show-capture ID@TIME", "--copy-capture ID@TIME",
// "--search WORDS".
struct WindowRequest {
    enum class Kind { showCapture, copyCapture, search } kind = Kind::showCapture;
    qint64 sliceId = 0;
    qint64 timestamp = 0;
    QString terms;

    // Takes the request's option and its value out of `arguments`; answers
    // why it is wrong when it is. Nothing when there is none.
    static Result<std::optional<WindowRequest>> takeFrom(QStringList &arguments);
};

// Carries out launcher requests in the window group: the scrubber at a
// capture, the search field with words, a capture's picture on the
// clipboard. Main thread.
class WindowRequests : public QObject {
    Q_OBJECT
public:
    WindowRequests(MainScene &scene, PersistenceController &store, QObject *parent = nullptr);

    void carryOut(const WindowRequest &request);

    // Serves the requests at desktopids::windowPath on `bus` (the connection
    // holding the application id). Answers whether it could.
    bool publish(QDBusConnection bus);

private:
    MainScene &m_scene;
    PersistenceController &m_store;
};

class WindowRequestsAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.kestrova.Kestrova.Window")
public:
    explicit WindowRequestsAdaptor(WindowRequests *parent);

public slots:
    void ShowCapture(qint64 sliceId, qint64 timestamp);
    void CopyCapture(qint64 sliceId, qint64 timestamp);
    void Search(const QString &terms);

private:
    WindowRequests *m_requests;
};

} // namespace kestrova
