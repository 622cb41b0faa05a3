#pragma once

#include <QProcess>
#include <QStringList>

namespace kestrova::test {

// The logind and screensaver stand-in, started on two private buses.
class StandIn {
public:
    StandIn(const QString &systemAddress, const QString &sessionAddress, QStringList roles) {
        QStringList arguments{QStringLiteral("--system"), systemAddress,
                              QStringLiteral("--session"), sessionAddress};
        for (const QString &role : roles)
            arguments.append(QStringLiteral("--") + role);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KESTROVA_SESSION_STANDIN), arguments);
        m_ready = m_process.waitForStarted(10000) && readAnswer() == QLatin1String("ready");
    }
    ~StandIn() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool isReady() const { return m_ready; }
    // Sends one command; true once the stand-in sent its signals.
    bool send(const QString &command) {
        m_process.write(command.toUtf8() + '\n');
        return readAnswer() == QLatin1String("ok");
    }

private:
    QString readAnswer() {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    QProcess m_process;
    bool m_ready = false;
};

} // namespace kestrova::test
