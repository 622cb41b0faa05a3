#pragma once

#include "capture/CaptureSource.h"
#include "capture/FocusedApplicationSource.h"
#include "foundation/Result.h"

#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

namespace kestrova {

// Where the pixels of a recording come from: the X server, or the desktop's
// screen-sharing portal on a Wayland session.
enum class CaptureBackendKind { x11, portal };

QString backendName(CaptureBackendKind kind);
// "x11" or "portal"; anything else is a failure that names the two.
Result<CaptureBackendKind> parseBackendName(const QString &name);

struct CaptureBackendChoice {
    CaptureBackendKind kind = CaptureBackendKind::x11;
    QString reason; // why, for the log line: "WAYLAND_DISPLAY is set", "--backend portal"
};

// Picks the backend: `requested` (from `kestrova record --backend`) first,
// then KESTROVA_CAPTURE, then the session type. A Wayland session always gets
// the portal: XWayland would only show a black or partial screen. Fails only
// for a name that is neither "x11" nor "portal".
Result<CaptureBackendChoice> chooseCaptureBackend(const QProcessEnvironment &environment,
                                                  const std::optional<QString> &requested = {});

// The chosen backend's sources, ready for SurfaceDependencies. A backend this
// build was configured without gives a source without displays, and says so
// in `description`.
struct CaptureBackend {
    CaptureBackendChoice choice;
    std::shared_ptr<CaptureSource> captureSource;
    std::shared_ptr<FocusedApplicationSource> focusedApplication;
    bool available = false;
    QString description; // the log line
};

CaptureBackend loadCaptureBackend(const CaptureBackendChoice &choice);

// Chooses from the process environment, loads and writes the log line. A bad
// KESTROVA_CAPTURE is logged and the session type decides instead.
CaptureBackend loadCaptureBackendForSession();

} // namespace kestrova
