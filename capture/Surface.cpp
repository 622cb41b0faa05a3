#include "Surface.h"

#include "foundation/ThreadHandOver.h"

#include "capture/CaptureSource.h"
#include "capture/FocusedApplicationSource.h"
#include "capture/RecordingGate.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Workers.h"
#include "store/PersistenceController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr int tickNiceValue = 10;

// Ticks block while the main thread saves their capture, so they get a pool
// of their own rather than starving other users of the global one. It is
// never destroyed: a tick may still be waiting for the main thread at exit.
QThreadPool &tickPool() {
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        // Threads that come and go leave their memory behind in the
        // allocator; the few tick threads are kept for the next ticks.
        created->setExpiryTimeout(-1);
        created->setObjectName(QStringLiteral("Surface Ticks"));
        return created;
    }();
    return *pool;
}

// Grabbing and encoding are background work: on a small machine a tick
// that wakes up must not push the main thread (the user's window) off its
// core. A raised nice value per tick thread keeps the scheduler from doing so.
void yieldToInteractiveWork() {
    thread_local const bool lowered = [] {
        return ::setpriority(PRIO_PROCESS, id_t(::gettid()), tickNiceValue) == 0;
    }();
    (void)lowered;
}

} // namespace

// Everything a tick needs. Ticks hold it, so it outlives a destroyed Surface
// until the last tick has finished.
struct Surface::Engine {
    Engine(SurfaceDependencies dependencies)
        : source(dependencies.captureSource)
        , grabber(dependencies.captureSource, *dependencies.preferences,
                  dependencies.clock ? dependencies.clock : &ScreenshotGrabber::systemClock)
        , focusedApplication(std::move(dependencies.focusedApplication))
        , store(dependencies.store) {
        if (store != nullptr)
            grabber.markCapturesFor(store->storePath());
        ScreenshotGrabber::Clock clock =
            dependencies.clock ? dependencies.clock : &ScreenshotGrabber::systemClock;
        // Deleted on the main thread whichever thread lets go of it last. On
        // the main thread at once: its event queue may be in the middle of
        // being torn down, and a deleteLater() from there never returns.
        gate = std::shared_ptr<RecordingGate>(
            new RecordingGate(*dependencies.preferences, clock), [](RecordingGate *object) {
                if (mainqueue::isMainThread() || QCoreApplication::instance() == nullptr)
                    delete object;
                else
                    object->deleteLater();
            });
        if (source && source->listsWindows())
            gate->setExclusionMode(RecordingGate::ExclusionMode::masked);
        else
            gate->setExclusionsApply(focusedApplication->reportsFocus());
    }

    TickOutcome runTick(qint64 firingSecond);

    std::shared_ptr<CaptureSource> source;
    ScreenshotGrabber grabber;
    std::shared_ptr<RecordingGate> gate;
    std::shared_ptr<FocusedApplicationSource> focusedApplication;
    PersistenceController *store;
    std::atomic<int> ticksInFlight{0};
    // Fired but not yet running on a tick thread.
    std::atomic<int> ticksWaiting{0};
    // Main thread only; cleared when the Surface goes away.
    std::function<void(const TickOutcome &)> onTickFinished;
};

TickOutcome Surface::Engine::runTick(qint64 firingSecond) {
    auto skipped = [firingSecond](Failure reason) {
        return TickOutcome{TickOutcome::Kind::skipped, QUrl(), firingSecond, std::move(reason)};
    };
    // Paused and locked ticks stay silent: the gate logs the change once.
    if (std::optional<Failure> reason = gate->check())
        return skipped(*reason);
    if (source) {
        if (std::optional<Failure> reason = source->awaitingConsent())
            return skipped(*reason);
    }
    logLine(QStringLiteral("Starting screenshot capture: ") + debugDateDescription(firingSecond));
    // Where the source lists the windows of each grab, excluded windows are
    // masked in that very grab (and a screen they fill is skipped there).
    // Elsewhere the focus is asked before the grab, so nothing of an
    // excluded window reaches the disk while it has the focus.
    const bool masksWindows = source && source->listsWindows();
    if (!masksWindows && gate->hasExclusions()) {
        if (std::optional<Failure> reason =
                gate->exclusionReason(focusedApplication->focusedApplication())) {
            logLine(QStringLiteral("Skipped screenshot capture: ") + reason->message);
            return skipped(*reason);
        }
    }
    TickOutcome outcome;
    outcome.second = firingSecond;
    const GrabResult result = grabber.takeScreenshot(&outcome.failure);
    if (const auto *error = std::get_if<ConstructionError>(&result)) {
        logLine(QStringLiteral("Unable to perform the requests: ") + caseName(*error) +
                QStringLiteral("."));
    } else if (const auto *captured = std::get_if<CapturedScreenshot>(&result)) {
        std::optional<RunningApplication> application =
            captured->focusKnown ? captured->focused : focusedApplication->focusedApplication();
        // Asked after the grab, the focus may have moved to an excluded
        // application meanwhile: its name stays out of the index too.
        if (!captured->focusKnown && gate->exclusionReason(application))
            application.reset();
        Result<void> recorded = store->saveScreenshot(captured->url, captured->time, application);
        outcome.file = captured->url;
        outcome.second = captured->time.value;
        if (recorded) {
            outcome.kind = TickOutcome::Kind::saved;
            outcome.failure = {};
        } else {
            outcome.failure = recorded.failure();
        }
    } else if (std::get<NoScreenshot>(result).excluded) {
        // Logged by the grabber; as when the focus check holds a tick back.
        outcome.kind = TickOutcome::Kind::skipped;
    } else {
        logLine(QStringLiteral("No url created for screenshot"));
    }
    if (outcome.kind == TickOutcome::Kind::failed) {
        if (outcome.failure.message.isEmpty())
            outcome.failure.message = QStringLiteral("The screenshot couldn’t be taken.");
        // The lines above are for whoever knows the code; this one is for
        // the person reading the terminal.
        logLine(outcome.failure.message);
    }
    return outcome;
}

Surface::Surface(SurfaceDependencies dependencies, QObject *parent)
    : QObject(parent) {
    Q_ASSERT(dependencies.captureSource && dependencies.store && dependencies.preferences);
    if (!dependencies.focusedApplication)
        dependencies.focusedApplication = std::make_shared<NoFocusedApplication>();
    m_source = dependencies.captureSource;
    m_preferences = dependencies.preferences;
    m_engine = std::make_shared<Engine>(std::move(dependencies));
    qRegisterMetaType<kestrova::TickOutcome>();
    m_engine->onTickFinished = [this](const TickOutcome &outcome) {
        emit tickOutcome(outcome);
        emit tickFinished();
    };

    m_serialQueue = new QThread;
    m_serialQueue->setObjectName(QStringLiteral("Surface Queue"));
    m_serialQueueContext = new QObject;
    m_serialQueueContext->moveToThread(m_serialQueue);
    m_serialQueue->start();
}

Surface::~Surface() {
    m_cancellable.reset();
    if (m_isOn)
        m_source->closeSession();
    m_engine->onTickFinished = nullptr;
    // The queue only starts ticks and never blocks, so this returns at once.
    m_serialQueue->quit();
    m_serialQueue->wait();
    delete m_serialQueueContext;
    delete m_serialQueue;
}

bool Surface::isOn() const {
    return m_isOn;
}

double Surface::screenshotFrequency() const {
    return m_screenshotFrequency;
}

RecordingGate &Surface::gate() const {
    return *m_engine->gate;
}

int Surface::ticksInFlight() const {
    return m_engine->ticksInFlight.load();
}

GrabResult Surface::takeScreenshot() {
    return m_engine->grabber.takeScreenshot();
}

void Surface::overrideDisplayChoice(std::optional<DisplayChoice> choice) {
    m_engine->grabber.overrideDisplayChoice(choice);
}

void Surface::setOn(bool on) {
    if (m_isOn == on)
        return;
    m_isOn = on;
    emit isOnChanged(on);
}

void Surface::start(double frequencySeconds) {
    logLine(QStringLiteral("Starting Tessaly"));
    if (m_screenshotFrequency != frequencySeconds) {
        m_screenshotFrequency = frequencySeconds;
        emit screenshotFrequencyChanged(frequencySeconds);
    }
    if (m_isOn)
        logLine(QStringLiteral("Warning: We expect surface not to be started yet"));
    else {
        m_source->chooseDisplays(m_engine->grabber.displayChoice());
        m_source->openSession([self = QPointer<Surface>(this)](const Failure &reason) {
            if (self)
                self->stopByFailure(reason);
        });
    }
    setOn(true);

    // Replacing the previous timer destroys it, so exactly one timer runs.
    m_cancellable.reset();
    if (!(frequencySeconds > 0) || !std::isfinite(frequencySeconds))
        return;
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(std::max(1, int(std::lround(frequencySeconds * 1000.0))));
    connect(timer.get(), &QTimer::timeout, this, &Surface::fire);
    timer->start();
    m_cancellable = std::move(timer);
}

void Surface::stop() {
    const bool wasOn = m_isOn;
    setOn(false);
    logLine(QStringLiteral("Stopping tessaly."));
    if (m_cancellable)
        m_cancellable->stop();
    if (wasOn)
        m_source->closeSession();
}

void Surface::stopByFailure(const Failure &reason) {
    if (!m_isOn)
        return;
    logLine(QStringLiteral("Recording stopped: ") + reason.describe());
    stop();
    emit stoppedByFailure(reason);
}

void Surface::fire() {
    std::shared_ptr<Engine> engine = m_engine;
    // When every tick thread is busy, one firing waits for a free thread and
    // later ones join it: a backlog would only replay the same moment as a
    // burst of captures once the machine catches up.
    if (engine->ticksWaiting.load() > 0)
        return;
    const qint64 firingSecond = QDateTime::currentSecsSinceEpoch();
    ++engine->ticksInFlight;
    ++engine->ticksWaiting;
    QMetaObject::invokeMethod(m_serialQueueContext, handover::wrap([engine, firingSecond] {
                                  workers::start(tickPool(), [engine, firingSecond] {
                                      --engine->ticksWaiting;
                                      yieldToInteractiveWork();
                                      TickOutcome outcome = engine->runTick(firingSecond);
                                      --engine->ticksInFlight;
                                      mainqueue::async([engine, outcome = std::move(outcome)] {
                                          if (engine->onTickFinished)
                                              engine->onTickFinished(outcome);
                                      });
                                  });
                              }),
                              Qt::QueuedConnection);
}

int Surface::maxConcurrentTicks() {
    return tickPool().maxThreadCount();
}

bool Surface::waitForTickThreads(int msecs) {
    return tickPool().waitForDone(msecs);
}

} // namespace kestrova
