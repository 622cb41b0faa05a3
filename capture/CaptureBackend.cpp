#include "CaptureBackend.h"

#include "foundation/Log.h"

#if KESTROVA_WITH_X11
#include "capture/xcb/EwmhFocusedApplication.h"
#include "capture/xcb/XcbCaptureSource.h"
#endif
#if KESTROVA_WITH_PORTAL
#include "capture/portal/PortalCaptureSource.h"
#endif
#if KESTROVA_WITH_WLROOTS
#include "capture/wlroots/WaylandConnection.h"
#include "capture/wlroots/WlrootsCaptureSource.h"
#include "capture/wlroots/WlrootsFocusedApplication.h"
#endif

namespace kestrova {

QString backendName(CaptureBackendKind kind) {
    switch (kind) {
    case CaptureBackendKind::portal:
        return QStringLiteral("portal");
    case CaptureBackendKind::wlroots:
        return QStringLiteral("wlroots");
    case CaptureBackendKind::x11:
        break;
    }
    return QStringLiteral("x11");
}

Result<CaptureBackendKind> parseBackendName(const QString &name) {
    if (name == QLatin1String("x11"))
        return CaptureBackendKind::x11;
    if (name == QLatin1String("portal"))
        return CaptureBackendKind::portal;
    if (name == QLatin1String("wlroots"))
        return CaptureBackendKind::wlroots;
    return Failure{
        QStringLiteral("the capture backend must be 'x11', 'portal' or 'wlroots', not '%1'")
            .arg(name)};
}

namespace {

bool compositorOffersWlrootsScreenCopy(const QString &waylandDisplay) {
#if KESTROVA_WITH_WLROOTS
    return compositorOffersScreenCopy(waylandDisplay.toLocal8Bit());
#else
    (void)waylandDisplay;
    return false;
#endif
}

} // namespace

Result<CaptureBackendChoice> chooseCaptureBackend(const QProcessEnvironment &environment,
                                                  const std::optional<QString> &requested,
                                                  const ScreenCopyProbe &probe) {
    if (requested) {
        auto kind = parseBackendName(*requested);
        if (!kind)
            return kind.failure();
        return CaptureBackendChoice{*kind, QStringLiteral("--backend %1").arg(*requested)};
    }
    const QString forced = environment.value(QStringLiteral("KESTROVA_CAPTURE"));
    if (!forced.isEmpty()) {
        auto kind = parseBackendName(forced);
        if (!kind)
            return Failure{QStringLiteral("KESTROVA_CAPTURE: ") + kind.failure().message};
        return CaptureBackendChoice{*kind, QStringLiteral("KESTROVA_CAPTURE=%1").arg(forced)};
    }
    const QString sessionType = environment.value(QStringLiteral("XDG_SESSION_TYPE"));
    const QString waylandDisplay = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    const bool waylandSession =
        sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
    if (waylandSession || !waylandDisplay.isEmpty()) {
        const bool screenCopy =
            probe ? probe(waylandDisplay) : compositorOffersWlrootsScreenCopy(waylandDisplay);
        if (screenCopy)
            return CaptureBackendChoice{
                CaptureBackendKind::wlroots,
                QStringLiteral("the compositor offers wlroots screen copy (WAYLAND_DISPLAY=%1)")
                    .arg(waylandDisplay.isEmpty() ? QStringLiteral("wayland-0") : waylandDisplay)};
    }
    if (waylandSession)
        return CaptureBackendChoice{CaptureBackendKind::portal,
                                    QStringLiteral("Wayland session (XDG_SESSION_TYPE=wayland)")};
    if (!waylandDisplay.isEmpty())
        return CaptureBackendChoice{
            CaptureBackendKind::portal,
            QStringLiteral("Wayland session (WAYLAND_DISPLAY=%1)").arg(waylandDisplay)};
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    if (!display.isEmpty())
        return CaptureBackendChoice{CaptureBackendKind::x11,
                                    QStringLiteral("X11 session (DISPLAY=%1)").arg(display)};
    return CaptureBackendChoice{CaptureBackendKind::x11,
                                QStringLiteral("no Wayland session and no DISPLAY")};
}

CaptureBackend loadCaptureBackend(const CaptureBackendChoice &choice) {
    CaptureBackend backend;
    backend.choice = choice;
    switch (choice.kind) {
    case CaptureBackendKind::x11:
#if KESTROVA_WITH_X11
        backend.captureSource = std::make_shared<XcbCaptureSource>();
        backend.focusedApplication = std::make_shared<EwmhFocusedApplication>();
        backend.available = true;
#endif
        break;
    case CaptureBackendKind::portal:
#if KESTROVA_WITH_PORTAL
        backend.captureSource = std::make_shared<PortalCaptureSource>();
        // Wayland has no general way to ask which window has the focus.
        backend.focusedApplication = std::make_shared<NoFocusedApplication>();
        backend.available = true;
#endif
        break;
    case CaptureBackendKind::wlroots:
#if KESTROVA_WITH_WLROOTS
        backend.captureSource = std::make_shared<WlrootsCaptureSource>();
        backend.focusedApplication = std::make_shared<WlrootsFocusedApplication>();
        backend.available = true;
#endif
        break;
    }
    if (!backend.available) {
        backend.captureSource = std::make_shared<NullCaptureSource>();
        backend.focusedApplication = std::make_shared<NoFocusedApplication>();
        backend.description =
            QStringLiteral("Capture backend: none (%1 chosen for %2, but this build has no %1 "
                           "support; every capture will fail)")
                .arg(backendName(choice.kind), choice.reason);
    } else {
        backend.description =
            QStringLiteral("Capture backend: %1 (%2)").arg(backendName(choice.kind), choice.reason);
    }
    return backend;
}

CaptureBackend loadCaptureBackendForSession() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    auto choice = chooseCaptureBackend(environment);
    if (!choice) {
        logLine(choice.failure().message + QStringLiteral("; choosing from the session instead"));
        QProcessEnvironment withoutOverride = environment;
        withoutOverride.remove(QStringLiteral("KESTROVA_CAPTURE"));
        choice = chooseCaptureBackend(withoutOverride);
    }
    CaptureBackend backend = loadCaptureBackend(*choice);
    logLine(backend.description);
    return backend;
}

} // namespace kestrova
