#include "recorder/Recorder.h"

#include "archive/CompactionKeeper.h"
#include "capture/CaptureReconciler.h"
#include "capture/PauseDuration.h"
#include "capture/RecordingGate.h"
#include "capture/RecordingStatus.h"
#include "capture/Surface.h"
#include "foundation/Workers.h"
#include "recorder/RecorderControl.h"
#include "session/SessionMonitor.h"
#include "store/PersistenceController.h"
#include "store/Retention.h"
#include "textindex/TextIndexer.h"

#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace kestrova {

Recorder::LockAttempt Recorder::claimLock(RecorderLock::Role role) {
    LockAttempt attempt;
    attempt.lock = RecorderLock::acquire(role, &attempt.holder, &attempt.problem);
    return attempt;
}

Recorder::Recorder(RecorderParts parts, QObject *parent)
    : QObject(parent)
    , m_store(parts.store)
    , m_preferences(parts.preferences)
    , m_backend(std::move(parts.backend))
    , m_lock(std::move(parts.lock)) {
    Q_ASSERT(m_store && m_preferences && m_backend.captureSource);
    SurfaceDependencies dependencies;
    dependencies.captureSource = m_backend.captureSource;
    dependencies.focusedApplication = m_backend.focusedApplication;
    dependencies.store = m_store;
    dependencies.preferences = m_preferences;
    dependencies.clock = std::move(parts.clock);
    m_surface = std::make_unique<Surface>(std::move(dependencies));

    m_status = std::make_unique<RecordingStatus>(*m_surface, *m_store, *m_preferences);
    // A pause for a while or a locked screen reads as such, at once. The gate
    // may announce a change from a tick thread.
    RecordingGate &gate = m_surface->gate();
    auto followGate = [this, &gate] {
        m_status->setPauseReason(pauseStatusText(gate));
    };
    connect(&gate, &RecordingGate::stateChanged, m_status.get(), followGate, Qt::QueuedConnection);
    followGate();
    // Nothing is captured while the screen is locked or handed to someone else.
    m_session = followSession(gate);

    m_textReader = std::make_unique<textindex::TextIndexer>(m_store->storePath());
    // Captures become searchable as they are saved; older ones follow.
    connect(m_store, &PersistenceController::slicesInserted, m_textReader.get(),
            [reader = m_textReader.get()](const std::vector<Slice> &inserted) {
                reader->wake(qint64(inserted.size()));
            });
}

Recorder::~Recorder() {
    m_compaction.reset();
    m_retention.reset();
    m_control.reset();
    // Joins the reader's thread; shutdown() already did unless it gave up.
    m_textReader.reset();
    m_session.reset();
    m_status.reset();
    m_surface.reset();
}

RecordingGate &Recorder::gate() const {
    return m_surface->gate();
}

void Recorder::start() {
    if (m_started)
        return;
    m_started = true;
    // Captures an earlier run left without a row get one before anything
    // shows the index.
    if (Result<ReconcileReport> reconciled = reconcileCaptures(*m_store, *m_preferences);
        !reconciled)
        emit reconcileFailed(reconciled.failure());
    rebuildWhenIndexReplaced(*m_store, *m_preferences, this,
                             [this](const Failure &notice) { emit indexNotice(notice); });
    m_textReader->start();

    // `kestrova pause` and `kestrova resume` from a terminal.
    if (Result<std::unique_ptr<RecorderControl>> control =
            RecorderControl::listen(RecorderControl::socketPath())) {
        m_control = std::move(control).value();
        connect(m_control.get(), &RecorderControl::pauseChanged, &gate(), &RecordingGate::refresh);
    } else {
        emit controlUnavailable(control.failure().message);
    }

    // Off unless the user set a limit in the settings.
    m_retention = std::make_unique<RetentionKeeper>(*m_store, *m_preferences);
    m_retention->start();
    // Off unless the user chose to compact older captures.
    m_compaction = std::make_unique<CompactionKeeper>(m_store->storePath(), *m_preferences);
    m_compaction->start();
}

void Recorder::stopAfterTicks(std::function<void()> then) {
    m_surface->stop();
    auto shared = std::make_shared<std::function<void()>>(std::move(then));
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto finishWhenIdle = [this, shared, connection] {
        if (!*shared || m_surface->ticksInFlight() > 0)
            return;
        QObject::disconnect(*connection);
        auto run = std::move(*shared);
        *shared = nullptr;
        run();
    };
    *connection = connect(m_surface.get(), &Surface::tickFinished, this, finishWhenIdle);
    QTimer::singleShot(0, this, finishWhenIdle);
}

Recorder::ShutdownReport Recorder::shutdown(std::chrono::milliseconds timeout) {
    ShutdownReport report;
    if (m_shutDown)
        return report;
    m_shutDown = true;
    m_control.reset();
    m_retention.reset();
    m_compaction.reset();
    m_textReader->requestStop();
    if (m_store->pendingCount() > 0) {
        if (Result<void> written = m_store->writePendingNow(); !written)
            report.pending = written.failure();
    }
    // Nothing a worker still touches may be torn down under it.
    const bool joined = workers::joinAll();
    report.workersStopped = m_textReader->stopWithin(timeout) && joined;
    return report;
}

void Recorder::exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace kestrova
