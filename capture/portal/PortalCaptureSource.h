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

    void openSession(SessionEnded ended) override;
    void closeSession() override;

    // The stream of the open session, for tests and benchmarks; may be null.
    std::shared_ptr<PipeWireStream> stream() const;

private:
    void endSession(const Failure &reason, unsigned generation);

    Options m_options;

    // Main thread only: the handshake of the open session, and whom to tell
    // when that session ends.
    std::unique_ptr<ScreenCastPortal> m_portal;
    SessionEnded m_ended;
    // Work queued for the main thread holds a weak reference: it does
    // nothing once the source is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);

    // Guarded by m_mutex, read by ticks on worker threads: the session's
    // state and its stream. A tick keeps its own reference to the stream, so
    // closing the session never pulls a picture from under a capture.
    enum class State { closed, asking, streaming };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::closed;
    unsigned m_generation = 0; // bumped by every open and close
    std::shared_ptr<PipeWireStream> m_stream;
};

} // namespace kestrova
