#pragma once

#include "foundation/Result.h"
#include "launcher/LauncherSearch.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QVariantMap>

#include <chrono>
#include <memory>

class QTimer;

namespace kestrova::launcher {

// KRunner's (sssida{sv}): id, text, icon name, category relevance,
// relevance, properties.
struct RunnerMatch {
    QString id;
    QString text;
    QString iconName;
    int type = 0;
    double relevance = 0;
    QVariantMap properties;
};
// KRunner's (sss): id, text, icon name.
struct RunnerAction {
    QString id;
    QString text;
    QString iconName;
};
QDBusArgument &operator<<(QDBusArgument &argument, const RunnerMatch &match);
const QDBusArgument &operator>>(const QDBusArgument &argument, RunnerMatch &match);
QDBusArgument &operator<<(QDBusArgument &argument, const RunnerAction &action);
const QDBusArgument &operator>>(const QDBusArgument &argument, RunnerAction &action);

// The launcher searches on the session bus: GNOME Shell's search provider
// (org.gnome.Shell.SearchProvider2) and KRunner's runner (org.kde.krunner1)
// under desktopids::launcherService, both answering from one LauncherSearch.
// The bus starts this process when a launcher first asks; it tells `idle`
// once no launcher asked anything for a while, so it does not linger.
class LauncherService : public QObject {
    Q_OBJECT
public:
    static Result<std::unique_ptr<LauncherService>> publish(QDBusConnection bus,
                                                            LauncherSearch::Options options);
    ~LauncherService() override;

    LauncherSearch &search() const { return *m_search; }
    QDBusConnection bus() const { return m_bus; }
    void setIdleTimeout(std::chrono::milliseconds timeout);
    // Every call restarts the idle wait.
    void noteCall();

signals:
    void idle();

private:
    LauncherService(QDBusConnection bus, LauncherSearch::Options options);

    QDBusConnection m_bus;
    std::unique_ptr<LauncherSearch> m_search;
    QObject *m_provider;
    QObject *m_runner;
    QTimer *m_idle;
    bool m_registered = false;
};

class SearchProviderAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
public:
    SearchProviderAdaptor(QObject *anchor, LauncherService &service);

public slots:
    QStringList GetInitialResultSet(const QStringList &terms, const QDBusMessage &message);
    QStringList GetSubsearchResultSet(const QStringList &previousResults, const QStringList &terms,
                                      const QDBusMessage &message);
    QList<QVariantMap> GetResultMetas(const QStringList &identifiers, const QDBusMessage &message);
    void ActivateResult(const QString &identifier, const QStringList &terms, uint timestamp);
    void LaunchSearch(const QStringList &terms, uint timestamp);

private:
    void answerIds(const QStringList &terms, const QDBusMessage &message);
    LauncherService &m_service;
};

class RunnerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.krunner1")
public:
    RunnerAdaptor(QObject *anchor, LauncherService &service);

    static inline const QString openAction = QStringLiteral("open");
    static inline const QString copyAction = QStringLiteral("copy");

public slots:
    QList<kestrova::launcher::RunnerAction> Actions();
    QList<kestrova::launcher::RunnerMatch> Match(const QString &query, const QDBusMessage &message);
    void Run(const QString &matchId, const QString &actionId);

private:
    LauncherService &m_service;
};

} // namespace kestrova::launcher

Q_DECLARE_METATYPE(kestrova::launcher::RunnerMatch)
Q_DECLARE_METATYPE(kestrova::launcher::RunnerAction)
