#pragma once

#include "XvfbServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kestrova::test {

// A private X server with a real window manager (openbox: it reparents,
// draws frames, keeps the stacking list and the active window) and real
// application windows of other processes on it, shown by the window driver
// (tests/support/WindowDriver.cpp).
class DesktopSession {
public:
    // The driver ends when its input closes; the window goes with it.
    struct Ending {
        void operator()(QProcess *process) const {
            process->closeWriteChannel();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished(5000);
            delete process;
        }
    };
    struct Window {
        std::unique_ptr<QProcess, Ending> process;
        quint32 id = 0; // the client window
        qint64 pid() const { return process ? process->processId() : 0; }
    };

    explicit DesktopSession(const XvfbServer::Options &options = {})
        : m_server(options) {
        if (!m_server.isRunning())
            return;
        const QString ready = m_home.filePath(QStringLiteral("openbox-ready"));
        m_windowManager.setProcessEnvironment(environment());
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.setStandardOutputFile(QProcess::nullDevice());
        m_windowManager.start(QStringLiteral("openbox"),
                              {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                               QStringLiteral("touch '%1'").arg(ready)});
        if (!m_windowManager.waitForStarted(10000))
            return;
        const QDeadlineTimer deadline(20000);
        while (!QFile::exists(ready) && !deadline.hasExpired())
            m_windowManager.waitForFinished(50); // a bounded pause that ends early if it dies
        m_ready = QFile::exists(ready) && m_windowManager.state() == QProcess::Running;
    }
    ~DesktopSession() {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(5000);
    }

    bool isReady() const { return m_ready; }
    QString display() const { return m_server.display(); }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_server.display());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return environment;
    }

    // Starts a window driver with `arguments` and waits until its window is
    // on screen; nothing when it did not come up in time.
    std::optional<Window> open(const QString &driver, const QStringList &arguments) {
        Window window;
        window.process.reset(new QProcess);
        window.process->setProcessEnvironment(environment());
        window.process->setProcessChannelMode(QProcess::SeparateChannels);
        window.process->start(driver, arguments);
        if (!window.process->waitForStarted(10000))
            return std::nullopt;
        const QDeadlineTimer deadline(30000);
        QByteArray line;
        while (!line.endsWith('\n') && !deadline.hasExpired()) {
            if (!window.process->waitForReadyRead(int(deadline.remainingTime())))
                break;
            line += window.process->readLine();
        }
        if (!line.startsWith("shown "))
            return std::nullopt;
        window.id = line.mid(6).trimmed().toUInt();
        return window;
    }

    // Runs xdotool against this display, as a user's action on a window.
    bool xdotool(const QStringList &arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(QStringLiteral("xdotool"), arguments);
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
               tool.exitCode() == 0;
    }

private:
    XvfbServer m_server;
    QTemporaryDir m_home;
    QProcess m_windowManager;
    bool m_ready = false;
};

} // namespace kestrova::test
