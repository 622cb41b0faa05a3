#pragma once

#include "capture/CaptureSource.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrova {

class PipeWireStream;
class Preferences;
class ScreenCastPortal;

// The screen of a Wayland desktop, through its ScreenCast portal. Turning
// recording on opens a portal session (the desktop asks the user once; later
// sessions reuse the saved permission) and receives the chosen monitor from
// PipeWire; turning it off closes the session.
//
// With all displays chosen (chooseDisplays), the desktop may share several
// monitors: each has its stream, and is listed as a display at the position
// the portal announced, so the engine composes them into one picture.
//
// A capture takes the newest frame the stream delivered. Until the first one
// has arrived it waits up to `firstFrameTimeoutMs`, then answers a display
// list error that says what is missing; it never answers an old or empty
// picture. The pointer is left out, and no application is reported as
// focused: Wayland has no general way to ask.
class PortalCaptureSource final : public CaptureSource {
public:
    struct Options {
        Preferences *preferences = nullptr; // the restore token; nullptr: Preferences::standard()
        QString busAddress;                 // empty: the session bus
        int firstFrameTimeoutMs = 2000;
    };
    PortalCaptureSource();
    explicit PortalCaptureSource(Options options);
    ~PortalCaptureSource() override;

    std::variant<std::vector<Display>, DisplayListError> activeDisplays() override;
    std::optional<Frame> image(const Display &display) override;
    // Yes while the picture handed out as `serial` is still the newest of
    // the open session's stream and `display` is still its size: the
    // compositor sent nothing since, so the screen did not change.
    bool unchangedSince(const Display &display, std::uint64_t serial) override;
    std::optional<Failure> awaitingConsent() const override;
    void chooseDisplays(DisplayChoice choice) override;

    void openSession(SessionEnded ended) override;
    void closeSession() override;

    // The (first) stream of the open session, for tests and benchmarks; may be null.
    std::shared_ptr<PipeWireStream> stream() const;

private:
    // One shared monitor: its stream and where the portal placed it.
    struct SharedMonitor {
        std::shared_ptr<PipeWireStream> stream;
        QPoint position;
    };
    void endSession(const Failure &reason, unsigned generation);
    // The monitor a listed display stands for; nothing when it is gone.
    std::shared_ptr<PipeWireStream> streamOf(const Display &display,
                                             QPoint *position = nullptr) const;

    Options m_options;

    // Main thread only: whether the next session asks for every monitor,
    // the handshake of the open session, and whom to tell when that
    // session ends.
    bool m_allDisplays = false;
    std::unique_ptr<ScreenCastPortal> m_portal;
    SessionEnded m_ended;
    // Work queued for the main thread holds a weak reference: it does
    // nothing once the source is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);

    // Guarded by m_mutex, read by ticks on worker threads: the session's
    // state and its streams, the first monitor first. A tick keeps its own
    // reference to a stream, so closing the session never pulls a picture
    // from under a capture.
    enum class State { closed, asking, streaming };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::closed;
    unsigned m_generation = 0; // bumped by every open and close
    std::vector<SharedMonitor> m_monitors;
};

} // namespace kestrova
