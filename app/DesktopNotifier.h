#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace kestrova {

class Preferences;
class RecordingStatus;
struct Failure;

namespace prefkeys {
// Set once the user was told that closing the window keeps Kestrova running.
inline const QString toldAboutClosingToTray = QStringLiteral("toldAboutClosingToTray");
} // namespace prefkeys

// Desktop notifications through org.freedesktop.Notifications on the session
// bus. Calls never block: the answer (or the lack of a notification service)
// arrives later as sent() or failed().
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

    explicit DesktopNotifier(QObject *parent = nullptr);
    DesktopNotifier(const QDBusConnection &connection, QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body);

    // Tells the user each time recording stops by itself.
    void followStops(RecordingStatus &status);
    static QString stopSummary();
    static QString stopBody(const RecordingStatus &status, const Failure &reason);

    // Closing the last window leaves Kestrova in the tray: the first time
    // ever, tells that it still runs (and whether it records) and how to
    // quit. `preferences` remembers that it was told. Main thread.
    void followClosingToTray(Preferences &preferences, const RecordingStatus &status);
    void closedToTray(Preferences &preferences, const RecordingStatus &status);
    static QString closedToTraySummary(const RecordingStatus &status);
    static QString closedToTrayBody();

signals:
    void sent(uint id);
    void failed(const QString &error);

private:
    QDBusConnection m_connection;
};

} // namespace kestrova
