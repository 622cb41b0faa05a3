#include "launcher/LauncherService.h"

#include "foundation/DesktopIds.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QPointer>
#include <QTimer>

namespace kestrova::launcher {

namespace {
// KRunner's "possible match": below exact matches and completions.
constexpr int possibleMatch = 30;
constexpr auto defaultIdleTimeout = std::chrono::seconds(60);
} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const RunnerMatch &match) {
    argument.beginStructure();
    argument << match.id << match.text << match.iconName << match.type << match.relevance
             << match.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RunnerMatch &match) {
    argument.beginStructure();
    argument >> match.id >> match.text >> match.iconName >> match.type >> match.relevance >>
        match.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const RunnerAction &action) {
    argument.beginStructure();
    argument << action.id << action.text << action.iconName;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, RunnerAction &action) {
    argument.beginStructure();
    argument >> action.id >> action.text >> action.iconName;
    argument.endStructure();
    return argument;
}

Result<std::unique_ptr<LauncherService>> LauncherService::publish(QDBusConnection bus,
                                                                  LauncherSearch::Options options) {
    if (!bus.isConnected())
        return Failure{QStringLiteral("there is no session bus"), bus.lastError().message()};
    std::unique_ptr<LauncherService> service(new LauncherService(bus, std::move(options)));
    if (!bus.registerObject(desktopids::searchProviderPath, service->m_provider,
                            QDBusConnection::ExportAdaptors) ||
        !bus.registerObject(desktopids::runnerPath, service->m_runner,
                            QDBusConnection::ExportAdaptors))
        return Failure{QStringLiteral("the launcher objects are taken on this connection")};
    service->m_registered = true;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed =
        bus.interface()->registerService(desktopids::launcherService,
                                         QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!claimed.isValid() || claimed.value() != QDBusConnectionInterface::ServiceRegistered)
        return Failure{
            QStringLiteral("another program holds the name %1").arg(desktopids::launcherService)};
    return service;
}

LauncherService::LauncherService(QDBusConnection bus, LauncherSearch::Options options)
    : m_bus(std::move(bus))
    , m_search(std::make_unique<LauncherSearch>(std::move(options)))
    , m_provider(new QObject(this))
    , m_runner(new QObject(this))
    , m_idle(new QTimer(this)) {
    qDBusRegisterMetaType<IconData>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
    qDBusRegisterMetaType<RunnerMatch>();
    qDBusRegisterMetaType<QList<RunnerMatch>>();
    qDBusRegisterMetaType<RunnerAction>();
    qDBusRegisterMetaType<QList<RunnerAction>>();
    new SearchProviderAdaptor(m_provider, *this);
    new RunnerAdaptor(m_runner, *this);
    m_idle->setSingleShot(true);
    m_idle->setInterval(defaultIdleTimeout);
    connect(m_idle, &QTimer::timeout, this, &LauncherService::idle);
    m_idle->start();
}

LauncherService::~LauncherService() {
    // Qt unregisters each path as its object is destroyed (see ~RecorderBus
    // for why not by hand); both go before the name does.
    delete m_provider;
    delete m_runner;
    if (m_registered)
        m_bus.unregisterService(desktopids::launcherService);
}

void LauncherService::setIdleTimeout(std::chrono::milliseconds timeout) {
    m_idle->setInterval(timeout);
    m_idle->start();
}

void LauncherService::noteCall() {
    m_idle->start();
}

SearchProviderAdaptor::SearchProviderAdaptor(QObject *anchor, LauncherService &service)
    : QDBusAbstractAdaptor(anchor)
    , m_service(service) {}

void SearchProviderAdaptor::answerIds(const QStringList &terms, const QDBusMessage &message) {
    m_service.noteCall();
    message.setDelayedReply(true);
    QPointer<LauncherService> service(&m_service);
    m_service.search().find(terms.join(u' '),
                            [service, message](const LauncherSearch::Matches &matches) {
                                if (!service)
                                    return;
                                QStringList ids;
                                for (const LauncherMatch &match : matches)
                                    ids.append(match.id());
                                service->bus().send(message.createReply(ids));
                            });
}

QStringList SearchProviderAdaptor::GetInitialResultSet(const QStringList &terms,
                                                       const QDBusMessage &message) {
    answerIds(terms, message);
    return {};
}

// Searched again rather than narrowed: the index answers a longer phrase at
// least as fast, and narrowing would need every line of every capture.
QStringList SearchProviderAdaptor::GetSubsearchResultSet(const QStringList &,
                                                         const QStringList &terms,
                                                         const QDBusMessage &message) {
    answerIds(terms, message);
    return {};
}

QList<QVariantMap> SearchProviderAdaptor::GetResultMetas(const QStringList &identifiers,
                                                         const QDBusMessage &message) {
    m_service.noteCall();
    message.setDelayedReply(true);
    QPointer<LauncherService> service(&m_service);
    m_service.search().describe(
        identifiers, [service, message](const std::vector<LauncherSearch::Described> &described) {
            if (!service)
                return;
            QList<QVariantMap> metas;
            for (const LauncherSearch::Described &one : described) {
                QVariantMap meta{{QStringLiteral("id"), one.match.id()},
                                 {QStringLiteral("name"), one.match.title()},
                                 {QStringLiteral("description"), one.match.line}};
                if (one.icon.isNull())
                    meta.insert(QStringLiteral("gicon"), QStringLiteral("kestrova"));
                else
                    meta.insert(QStringLiteral("icon-data"), QVariant::fromValue(one.icon));
                metas.append(meta);
            }
            service->bus().send(message.createReply(QVariant::fromValue(metas)));
        });
    return {};
}

void SearchProviderAdaptor::ActivateResult(const QString &identifier, const QStringList &, uint) {
    m_service.noteCall();
    if (const std::optional<LauncherMatch> match = m_service.search().matchOf(identifier))
        m_service.search().opener().openCapture(match->sliceId, match->timestamp);
}

void SearchProviderAdaptor::LaunchSearch(const QStringList &terms, uint) {
    m_service.noteCall();
    m_service.search().opener().searchInWindow(terms.join(u' '));
}

RunnerAdaptor::RunnerAdaptor(QObject *anchor, LauncherService &service)
    : QDBusAbstractAdaptor(anchor)
    , m_service(service) {}

QList<RunnerAction> RunnerAdaptor::Actions() {
    m_service.noteCall();
    return {{openAction, QStringLiteral("Open in Kestrova"), QStringLiteral("kestrova")},
            {copyAction, QStringLiteral("Copy Image"), QStringLiteral("edit-copy")}};
}

QList<RunnerMatch> RunnerAdaptor::Match(const QString &query, const QDBusMessage &message) {
    m_service.noteCall();
    message.setDelayedReply(true);
    QPointer<LauncherService> service(&m_service);
    m_service.search().find(query, [service, message](const LauncherSearch::Matches &matches) {
        if (!service)
            return;
        QList<RunnerMatch> answer;
        double relevance = 0.9;
        for (const LauncherMatch &match : matches) {
            answer.append({match.id(), match.title(), QStringLiteral("kestrova"), possibleMatch,
                           relevance,
                           QVariantMap{{QStringLiteral("subtext"), match.line},
                                       {QStringLiteral("category"), QStringLiteral("Kestrova")}}});
            // Newest first, as the window lists them.
            relevance = std::max(0.1, relevance - 0.01);
        }
        service->bus().send(message.createReply(QVariant::fromValue(answer)));
    });
    return {};
}

void RunnerAdaptor::Run(const QString &matchId, const QString &actionId) {
    m_service.noteCall();
    const std::optional<LauncherMatch> match = m_service.search().matchOf(matchId);
    if (!match)
        return;
    if (actionId == copyAction)
        m_service.search().opener().copyImage(match->sliceId, match->timestamp);
    else
        m_service.search().opener().openCapture(match->sliceId, match->timestamp);
}

} // namespace kestrova::launcher
