#pragma once

#include "capture/ScreenshotGrabber.h"
#include "capture/TickOutcome.h"

#include <QObject>

#include <memory>

class QThread;
class QTimer;

// Contract of the capture engine. The implementation lives beside this file.
//
// Surface is the recorder: while on, a timer on the main thread fires every
// `screenshotFrequency` seconds; each firing is handed to the serial
// "Surface Queue", which starts one independent tick on a worker pool. A tick
// grabs the first monitor, writes the JPEG into <working folder>/Kestrova and
// records it in the store it was given. Ticks are
// never run on the main thread, are not cancelled by stop(), and may overlap.
//
// start() and stop() must be called on the main thread and return at once.
namespace kestrova {

class CaptureSource;
class FocusedApplicationSource;
class PersistenceController;
class Preferences;
class RecordingGate;

// What a Surface works with. The capture source, the store and the
// preferences are required: the recorder builds a Surface from the backend it
// loaded, so nothing here reaches for the session or a shared object. Without
// a focused-application source no application is ever reported (and the gate
// says exclusions cannot apply); without a clock the system clock is used.
struct SurfaceDependencies {
    std::shared_ptr<CaptureSource> captureSource;
    std::shared_ptr<FocusedApplicationSource> focusedApplication;
    PersistenceController *store = nullptr; // must outlive every tick
    Preferences *preferences = nullptr;
    ScreenshotGrabber::Clock clock;
};

class Surface : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOn READ isOn NOTIFY isOnChanged)
    Q_PROPERTY(
        double screenshotFrequency READ screenshotFrequency NOTIFY screenshotFrequencyChanged)
public:
    explicit Surface(SurfaceDependencies dependencies, QObject *parent = nullptr);
    // Stops the timer. Ticks already started still run to their end.
    ~Surface() override;

    bool isOn() const;
    double screenshotFrequency() const; // seconds; 0 before the first start

    // A frequency that is not a positive number of seconds turns recording on
    // without a timer.
    void start(double frequencySeconds);
    void stop();

    // One grab, as every tick does it. Callable from any thread.
    GrabResult takeScreenshot();

    // The displays every later capture shows, whatever the user's setting
    // says (`kestrova record --displays`); nothing: the setting. Any thread.
    void overrideDisplayChoice(std::optional<DisplayChoice> choice);

    // What every tick consults before it captures: session lock, pause,
    // excluded applications. Lives as long as the Surface (and its ticks).
    RecordingGate &gate() const;

    // The preferences the captures are saved by (the capture folder among
    // them). Main thread.
    Preferences &preferences() const { return *m_preferences; }

    // Ticks fired and not yet finished (saved or failed). Read on the main
    // thread; tickFinished() is emitted there after each tick ends.
    int ticksInFlight() const;

    // Ticks that run at once at most. A firing while all of them run waits
    // for the first to end; firings while one waits are merged into it.
    static int maxConcurrentTicks();

    // Waits up to `msecs` until no tick of any Surface is running. Ticks hold
    // the store they write to, so whoever destroys that store without having
    // drained its Surface first (a test that gave up half-way) calls this.
    static bool waitForTickThreads(int msecs);

signals:
    void isOnChanged(bool isOn);
    void screenshotFrequencyChanged(double seconds);
    void tickFinished();
    // Emitted on the main thread for every tick that ended, just before
    // tickFinished(): what it wrote, why it failed or why it wrote nothing.
    void tickOutcome(const kestrova::TickOutcome &outcome);
    // Recording was turned off by something other than the user (the screen
    // can no longer be captured, the desktop took the permission back).
    // Emitted on the main thread right after isOnChanged(false).
    void stoppedByFailure(const kestrova::Failure &reason);

private:
    struct Engine;
    void setOn(bool on);
    void fire();
    void stopByFailure(const Failure &reason);

    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<CaptureSource> m_source; // its session: main thread only
    Preferences *m_preferences = nullptr;    // outlives the Surface; never null
    QThread *m_serialQueue = nullptr;
    QObject *m_serialQueueContext = nullptr;
    std::unique_ptr<QTimer> m_cancellable;
    bool m_isOn = false;
    double m_screenshotFrequency = 0;
};

} // namespace kestrova
