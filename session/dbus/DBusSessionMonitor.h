#pragma once

#include "session/SessionMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSet>

namespace kestrova {

// Lock and activity of the session through D-Bus:
// - logind on the system bus: the session's LockedHint and Active properties
//   (the session of XDG_SESSION_ID, else of this process, else the user's
//   display session);
// - the freedesktop and GNOME screensaver interfaces on the session bus:
//   ActiveChanged signals and GetActive.
// The screen counts as locked when any of them says so. Every call is
// asynchronous: a slow or absent service never blocks the main thread.
class DBusSessionMonitor final : public SessionMonitor {
    Q_OBJECT
public:
    DBusSessionMonitor(QDBusConnection system, QDBusConnection session, QObject *parent = nullptr);
    ~DBusSessionMonitor() override;

    SessionState state() const override;
    QStringList sources() const override;

    static inline const QString logindService = QStringLiteral("org.freedesktop.login1");
    static inline const QString freedesktopSaver = QStringLiteral("org.freedesktop.ScreenSaver");
    static inline const QString gnomeSaver = QStringLiteral("org.gnome.ScreenSaver");
    static constexpr int firstAnswerTimeoutMs = 8000;

private slots:
    void onLogindProperties(const QDBusMessage &message);
    void onSaverActiveChanged(const QDBusMessage &message);

private:
    void findLogindSession();
    void useLogindSession(const QString &path);
    void readLogindProperties();
    void applyLogindProperties(const QVariantMap &properties);
    void watchSaver(const QString &service, const QString &path);
    void setSaverActive(const QString &service, bool active);
    void addSource(const QString &source);
    void publish();
    // The first answer (or failure) of one of the services asked at start.
    void settle(const QString &question);

    QDBusConnection m_system;
    QDBusConnection m_session;
    QString m_sessionPath;
    bool m_logindLocked = false;
    bool m_logindActive = true;
    QSet<QString> m_activeSavers;
    QStringList m_sources;
    // Until every service asked at start has answered, or failed to within
    // firstAnswerTimeoutMs, nothing is known: a capture then could be one of
    // the locked screen.
    QSet<QString> m_unanswered;
    bool m_known = false;
    SessionState m_state = SessionState::unknown;
};

} // namespace kestrova
