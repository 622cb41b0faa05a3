#include "app/DesktopNotifier.h"

#include "capture/RecordingStatus.h"
#include "foundation/Log.h"
#include "foundation/Preferences.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace kestrova {

DesktopNotifier::DesktopNotifier(QObject *parent)
    : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection &connection, QObject *parent)
    : QObject(parent)
    , m_connection(connection) {}

void DesktopNotifier::notify(const QString &summary, const QString &body) {
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName,
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("app.kestrova.Kestrova"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    call << QStringLiteral("Kestrova") << uint(0) << QStringLiteral("kestrova") << summary << body
         << QStringList() << hints << int(-1);
    if (!m_connection.isConnected()) {
        logLine(QStringLiteral("No desktop notification (no session bus): ") + summary);
        emit failed(QStringLiteral("no session bus"));
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, summary](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    logLine(QStringLiteral("No desktop notification (%1): %2")
                                .arg(reply.error().message(), summary));
                    emit failed(reply.error().message());
                    return;
                }
                emit sent(reply.value());
            });
}

QString DesktopNotifier::stopSummary() {
    return QStringLiteral("Kestrova stopped recording");
}

QString DesktopNotifier::stopBody(const RecordingStatus &status, const Failure &reason) {
    QString body = status.problem() != RecordingStatus::Problem::none
                       ? status.problemText() + QStringLiteral(". ") + status.fixHint()
                       : reason.message;
    if (!body.isEmpty())
        body[0] = body[0].toUpper();
    return body + QStringLiteral(" Open Kestrova to start recording again.");
}

void DesktopNotifier::followStops(RecordingStatus &status) {
    connect(&status, &RecordingStatus::stoppedByFailure, this,
            [this, &status](const Failure &reason) {
                notify(stopSummary(), stopBody(status, reason));
            });
}

void DesktopNotifier::followClosingToTray(Preferences &preferences, const RecordingStatus &status) {
    connect(qApp, &QGuiApplication::lastWindowClosed, this,
            [this, &preferences, &status] { closedToTray(preferences, status); });
}

void DesktopNotifier::closedToTray(Preferences &preferences, const RecordingStatus &status) {
    if (preferences.storedValue(prefkeys::toldAboutClosingToTray).toBool())
        return;
    preferences.setValue(prefkeys::toldAboutClosingToTray, true);
    notify(closedToTraySummary(status), closedToTrayBody());
}

QString DesktopNotifier::closedToTraySummary(const RecordingStatus &status) {
    return status.state() == RecordingStatus::State::paused ? tr("Kestrova is still running")
                                                            : tr("Kestrova is still recording");
}

QString DesktopNotifier::closedToTrayBody() {
    return tr("Closing the window keeps Kestrova in the notification area. To quit, choose Quit "
              "in the menu of its icon there.");
}

} // namespace kestrova
