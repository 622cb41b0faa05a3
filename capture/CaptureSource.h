#pragma once

#include "capture/DisplayChoice.h"
#include "capture/Frame.h"
#include "foundation/Result.h"

#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace kestrova {

// One active monitor, in the coordinates of the whole screen.
struct Display {
    QString name;
    QRect geometry; // native pixels
};

// Why the display list could not be read; `description` goes after "error: ".
struct DisplayListError {
    QString description;
};

// Where screenshots come from. Implementations are called from capture ticks
// on worker threads, possibly from two ticks at once, and must be thread-safe.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // The active displays, the one to capture first. An empty list means there
    // is nothing to capture (no display attached, no display server at all).
    virtual std::variant<std::vector<Display>, DisplayListError> activeDisplays() = 0;

    // Why the display server cannot be reached at all, where the source can
    // tell that apart from a server without displays; nothing when it can be
    // reached or the source cannot tell. Asked once before recording, so a
    // person hears "cannot connect" rather than "no monitor".
    virtual std::optional<Failure> unreachable() { return std::nullopt; }

    // The current image of `display` at its native size, or nothing when the
    // display could not be read (it went away since it was listed).
    virtual std::optional<Frame> image(const Display &display) = 0;

    // One picture of all `displays` as they are laid out (see DesktopLayout),
    // gaps painted a plain colour. By default one image() per display, put
    // together; sources that can read the whole desktop at once do so. Its
    // serial, when not 0, names the grab for unchangedSince() asked with
    // desktoplayout::desktopOf(displays).
    virtual std::optional<Frame> desktopImage(const std::vector<Display> &displays);

    // True when `display` certainly shows the same pixels as when the image()
    // whose frame carried `serial` was read, so the caller may reuse what it
    // made of that frame without reading the screen again. Sources that
    // cannot tell answer false, and so does any doubt.
    virtual bool unchangedSince(const Display &display, std::uint64_t serial) {
        (void)display;
        (void)serial;
        return false;
    }

    // Whether this source's frames list the windows on screen
    // (Frame::windowsKnown), so excluded windows can be masked in them
    // rather than only held back while focused.
    virtual bool listsWindows() const { return false; }

    // Sources that need the desktop's consent hold a session while recording
    // is on: the engine opens it when recording starts and closes it when it
    // stops, both on the main thread. A session that ends on its own (the
    // user refused, the desktop closed it, PipeWire went away) calls `ended`
    // once, on the main thread, with what to tell the user; the engine then
    // turns recording off.
    using SessionEnded = std::function<void(const Failure &reason)>;
    // Which displays the next session should share, told before each
    // openSession (the desktop asks the person once per session). Sources
    // that list every display anyway ignore it.
    virtual void chooseDisplays(DisplayChoice choice) { (void)choice; }
    virtual void openSession(SessionEnded ended) { (void)ended; }
    virtual void closeSession() {}

    // Set while the desktop has not yet answered the request to share the
    // screen (its dialog is open): ticks then write nothing and are skipped,
    // not failed, since nothing is wrong yet. Any thread.
    virtual std::optional<Failure> awaitingConsent() const { return std::nullopt; }
};

// A source without any display: every grab ends with "no displays".
class NullCaptureSource final : public CaptureSource {
public:
    std::variant<std::vector<Display>, DisplayListError> activeDisplays() override { return {}; }
    std::optional<Frame> image(const Display &) override { return std::nullopt; }
};

} // namespace kestrova
