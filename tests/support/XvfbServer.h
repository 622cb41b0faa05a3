#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kestrova::test {

// A private X server for one test: its own display, screen size and depth,
// so tests that read pixels never see another test's windows.
class XvfbServer {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        QStringList extraArguments; // e.g. {"+extension", "RANDR"}
    };

    XvfbServer()
        : XvfbServer(Options{}) {}
    explicit XvfbServer(const Options &options) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const QStringList arguments = QStringList{QStringLiteral("-displayfd"),
                                                  QString::number(fds[1]),
                                                  QStringLiteral("-screen"),
                                                  QStringLiteral("0"),
                                                  QStringLiteral("%1x%2x%3")
                                                      .arg(options.width)
                                                      .arg(options.height)
                                                      .arg(options.depth),
                                                  QStringLiteral("-nolisten"),
                                                  QStringLiteral("tcp"),
                                                  QStringLiteral("-noreset")} +
                                      options.extraArguments;
        m_process.setProgram(QStringLiteral("Xvfb"));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        // Keep the write end open in the child; close it here once started.
        m_process.setChildProcessModifier([fd = fds[1], readFd = fds[0]] {
            ::close(readFd);
            ::fcntl(fd, F_SETFD, 0);
        });
        m_process.start();
        m_process.waitForStarted(10000);
        ::close(fds[1]);
        QByteArray digits;
        // Xvfb writes the display number and a newline once it accepts clients.
        for (;;) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, 20000) <= 0)
                break;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            digits.append(c);
        }
        ::close(fds[0]);
        if (!digits.isEmpty())
            m_display = QStringLiteral(":") + QString::fromLatin1(digits);
    }

    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    bool isRunning() const {
        return !m_display.isEmpty() && m_process.state() == QProcess::Running;
    }
    // ":N", empty when the server did not come up.
    QString display() const { return m_display; }

    void stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(10000);
        }
    }

private:
    QProcess m_process;
    QString m_display;
};

// Runs xrandr against `display` (to lay out monitors with --setmonitor and
// --delmonitor); true when it succeeded.
inline bool runXrandr(const QString &display, const QStringList &arguments) {
    QProcess xrandr;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    xrandr.setProcessEnvironment(environment);
    xrandr.start(QStringLiteral("xrandr"), arguments);
    return xrandr.waitForFinished(10000) && xrandr.exitStatus() == QProcess::NormalExit &&
           xrandr.exitCode() == 0;
}

} // namespace kestrova::test
