#include "recorder/RecorderBus.h"
#include "foundation/ThreadHandOver.h"

#include "archive/CaptureBytes.h"
#include "capture/PauseDuration.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "foundation/DesktopIds.h"
#include "foundation/Log.h"
#include "foundation/SessionBus.h"
#include "recorder/Recorder.h"
#include "store/PersistenceController.h"
#include "textindex/SearchWorker.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

namespace kestrova {

namespace {
// Lines one Search answers at most, whatever the caller asks: a reply is
// one message, and the bus refuses very large ones.
constexpr int maxSearchLines = 1000;
constexpr int defaultSearchLines = 50;

QString stateName(RecordingStatus::State state) {
    switch (state) {
    case RecordingStatus::State::paused:
        return QStringLiteral("paused");
    case RecordingStatus::State::recording:
        return QStringLiteral("recording");
    case RecordingStatus::State::skipping:
        return QStringLiteral("skipping");
    case RecordingStatus::State::failing:
        return QStringLiteral("failing");
    case RecordingStatus::State::stopped:
        return QStringLiteral("stopped");
    }
    return {};
}
} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const BusMatch &match) {
    argument.beginStructure();
    argument << match.time << match.application << match.file << match.line;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, BusMatch &match) {
    argument.beginStructure();
    argument >> match.time >> match.application >> match.file >> match.line;
    argument.endStructure();
    return argument;
}

Result<std::unique_ptr<RecorderBus>> RecorderBus::publish(Recorder &recorder, QDBusConnection bus) {
    if (!bus.isConnected())
        return Failure{QStringLiteral("there is no session bus"), bus.lastError().message()};
    std::unique_ptr<RecorderBus> published(new RecorderBus(recorder, bus));
    if (!bus.registerObject(desktopids::recorderPath, published.get(),
                            QDBusConnection::ExportAdaptors))
        return Failure{QStringLiteral("the object %1 is taken").arg(desktopids::recorderPath)};
    // Queued behind whoever holds the name would answer for someone else.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed =
        bus.interface()->registerService(desktopids::applicationId,
                                         QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!claimed.isValid())
        return Failure{
            QStringLiteral("the name %1 could not be taken").arg(desktopids::applicationId),
            claimed.error().message()};
    if (claimed.value() != QDBusConnectionInterface::ServiceRegistered)
        return Failure{
            QStringLiteral("another program holds the name %1").arg(desktopids::applicationId)};
    published->m_ownsName = true;
    return published;
}

std::unique_ptr<RecorderBus> RecorderBus::publishOnSessionBus(Recorder &recorder) {
    // Without a session bus nobody could ask: nothing to tell.
    QDBusConnection bus = existingSessionBus();
    if (!bus.isConnected())
        return nullptr;
    Result<std::unique_ptr<RecorderBus>> published = publish(recorder, bus);
    if (!published) {
        logLine(QStringLiteral("Scripts and launchers cannot reach this recorder over D-Bus: ") +
                published.failure().describe());
        return nullptr;
    }
    return std::move(published).value();
}

RecorderBus::RecorderBus(Recorder &recorder, QDBusConnection bus)
    : m_recorder(recorder)
    , m_bus(std::move(bus))
    , m_searches(std::make_unique<textindex::SearchWorker>(recorder.store().storePath())) {
    qDBusRegisterMetaType<BusMatch>();
    qDBusRegisterMetaType<QList<BusMatch>>();
    new RecorderBusAdaptor(this);
    m_announced = status();
    connect(&recorder.status(), &RecordingStatus::changed, this, &RecorderBus::announceIfChanged);
    // The gate may announce from a tick thread.
    connect(&recorder.gate(), &RecordingGate::stateChanged, this, &RecorderBus::announceIfChanged,
            Qt::QueuedConnection);
}

RecorderBus::~RecorderBus() {
    // The path is left to Qt, which unregisters an object from its bus
    // thread while the object's QObject destructor waits. Unregistering it
    // here instead reaches the unlock of Qt's bus lock through tail calls, so
    // ThreadSanitizer credits that unlock to this frame without having seen
    // the lock taken inside Qt, and reports it whenever the bus thread holds
    // the lock meanwhile.
    if (m_ownsName)
        m_bus.unregisterService(desktopids::applicationId);
    // Joins the search thread; searches still queued are answered as failed.
    m_searches.reset();
}

QVariantMap RecorderBus::status() const {
    const RecordingStatus &status = m_recorder.status();
    const std::optional<qint64> pausedUntil = m_recorder.gate().pausedUntil();
    QString failure;
    if (status.isFailing() || status.showsProblem())
        failure = status.problem() != RecordingStatus::Problem::none ? status.problemText()
                                                                     : status.failure().describe();
    return {
        {QStringLiteral("State"), stateName(status.state())},
        {QStringLiteral("Recording"), status.state() == RecordingStatus::State::recording},
        {QStringLiteral("PausedUntil"), qint64(pausedUntil.value_or(0))},
        {QStringLiteral("IntervalSeconds"), status.intervalSeconds()},
        {QStringLiteral("LastCapture"), qint64(status.lastCaptureSecond().value_or(0))},
        {QStringLiteral("TodayCount"), qint64(status.todayCount())},
        {QStringLiteral("TodayBytes"), qint64(status.todayBytes().value_or(-1))},
        {QStringLiteral("Failure"), failure},
        {QStringLiteral("Summary"), status.summary()},
    };
}

void RecorderBus::announceIfChanged() {
    QVariantMap now = status();
    if (now == m_announced)
        return;
    m_announced = now;
    emit statusChanged(now);
}

void RecorderBus::pause(const QString &duration, const QDBusMessage &message) {
    const QDateTime now = QDateTime::currentDateTime();
    Result<QDateTime> end = pauseEnd(duration.trimmed(), now);
    if (!end) {
        message.setDelayedReply(true);
        m_bus.send(
            message.createErrorReply(desktopids::invalidArgumentError, end.failure().message));
        return;
    }
    m_recorder.gate().pauseUntil(end->toSecsSinceEpoch());
    announceIfChanged();
}

void RecorderBus::resume() {
    m_recorder.gate().resume();
    announceIfChanged();
}

void RecorderBus::search(const QString &query, int limit, const QDBusMessage &message) {
    message.setDelayedReply(true);
    const int lines = limit <= 0 ? defaultSearchLines : std::min(limit, maxSearchLines);
    const QString storePath = m_recorder.store().storePath();
    QPointer<RecorderBus> self(this);
    auto answer = [self, message](const QDBusMessage &reply) {
        QMetaObject::invokeMethod(self.data(), handover::wrap([self, reply] {
                                      if (self)
                                          self->m_bus.send(reply);
                                  }),
                                  Qt::QueuedConnection);
    };
    const bool queued = m_searches->submit([message, answer, query, lines,
                                            storePath](Result<textindex::TextSearch *> search) {
        QList<BusMatch> rows;
        if (!search) {
            // A store with nothing captured yet holds no match.
            answer(message.createReply(QVariant::fromValue(rows)));
            return;
        }
        textindex::SearchFilter filter;
        filter.limit = lines;
        const auto query_ = textindex::TextQuery::fromUserText(query, true);
        Result<textindex::SearchResults> results = (*search)->search(query_, filter);
        if (!results) {
            answer(message.createErrorReply(desktopids::failedError, results.failure().describe()));
            return;
        }
        for (const textindex::MatchRow &row : textindex::matchRows(*results, lines))
            rows.append(BusMatch{row.timestamp.value_or(0), row.application,
                                 capturebytes::locationText(row.file, storePath), row.line});
        answer(message.createReply(QVariant::fromValue(rows)));
    });
    if (!queued)
        m_bus.send(message.createErrorReply(desktopids::failedError,
                                            QStringLiteral("Too many searches are waiting.")));
}

RecorderBusAdaptor::RecorderBusAdaptor(RecorderBus *parent)
    : QDBusAbstractAdaptor(parent)
    , m_bus(parent) {
    setAutoRelaySignals(false);
    connect(parent, &RecorderBus::statusChanged, this, &RecorderBusAdaptor::StatusChanged);
}

QVariantMap RecorderBusAdaptor::Status() {
    return m_bus->status();
}

qint64 RecorderBusAdaptor::Pause(const QString &duration, const QDBusMessage &message) {
    m_bus->pause(duration, message);
    return m_bus->status().value(QStringLiteral("PausedUntil")).toLongLong();
}

void RecorderBusAdaptor::Resume() {
    m_bus->resume();
}

QList<BusMatch> RecorderBusAdaptor::Search(const QString &query, int limit,
                                           const QDBusMessage &message) {
    m_bus->search(query, limit, message);
    return {};
}

} // namespace kestrova
