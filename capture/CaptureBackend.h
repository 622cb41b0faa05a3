#pragma once

#include "capture/CaptureSource.h"
#include "capture/FocusedApplicationSource.h"
#include "foundation/Result.h"

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// Where the pixels of a recording come from: the X server, the desktop's
// screen-sharing portal on a Wayland session, or a wlroots compositor's own
// screen copy (sway, Hyprland), which needs no portal.
enum class CaptureBackendKind { x11, portal, wlroots };

QString backendName(CaptureBackendKind kind);
// "x11", "portal" or "wlroots"; anything else is a failure that names them.
Result<CaptureBackendKind> parseBackendName(const QString &name);

struct CaptureBackendChoice {
    CaptureBackendKind kind = CaptureBackendKind::x11;
    QString reason; // why, for the log line: "WAYLAND_DISPLAY is set", "--backend portal"
};

// Whether the compositor of a Wayland session, at the socket named by
// WAYLAND_DISPLAY (empty: the default one), offers wlroots screen copy.
using ScreenCopyProbe = std::function<bool(const QString &waylandDisplay)>;

// Picks the backend: `requested` (from `kestrova record --backend`) first,
// then KESTROVA_CAPTURE, then the session type. A Wayland session never gets
// X11, as XWayland would only show a black or partial screen: it gets wlroots
// screen copy where the compositor offers it (asked once, through `probe`;
// empty: the real compositor's registry), else the portal. Fails only for a
// name that is not one of the backends.
Result<CaptureBackendChoice> chooseCaptureBackend(const QProcessEnvironment &environment,
                                                  const std::optional<QString> &requested = {},
                                                  const ScreenCopyProbe &probe = {});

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
