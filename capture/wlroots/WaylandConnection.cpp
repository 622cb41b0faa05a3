#include "WaylandConnection.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace kestrova {

namespace {

QString socketNameFor(const QByteArray &socket) {
    if (!socket.isEmpty())
        return QString::fromLocal8Bit(socket);
    const QByteArray fromEnvironment = qgetenv("WAYLAND_DISPLAY");
    return fromEnvironment.isEmpty() ? QStringLiteral("wayland-0")
                                     : QString::fromLocal8Bit(fromEnvironment);
}

} // namespace

struct WaylandConnection::Listeners {
    static void global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
                       std::uint32_t version) {
        auto *self = static_cast<WaylandConnection *>(data);
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto output = std::make_unique<Output>();
            output->globalName = name;
            output->name = QStringLiteral("output-%1").arg(name);
            output->output = static_cast<wl_output *>(
                wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
            wl_output_add_listener(output->output, &outputListener, output.get());
            describePlace(*self, *output);
            self->m_outputs.push_back(std::move(output));
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
                   !self->m_xdgOutputManager) {
            self->m_xdgOutputManager = static_cast<zxdg_output_manager_v1 *>(wl_registry_bind(
                registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
            for (auto &output : self->m_outputs)
                describePlace(*self, *output);
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->m_shm) {
            self->m_shm =
                static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
                   !self->m_screencopy) {
            self->m_screencopyVersion = std::min(version, 3u);
            self->m_screencopy = static_cast<zwlr_screencopy_manager_v1 *>(wl_registry_bind(
                registry, name, &zwlr_screencopy_manager_v1_interface, self->m_screencopyVersion));
        } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
                   self->m_trackToplevels == Toplevels::track && !self->m_toplevelManager) {
            self->m_toplevelManager = static_cast<zwlr_foreign_toplevel_manager_v1 *>(
                wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                                 std::min(version, 3u)));
            zwlr_foreign_toplevel_manager_v1_add_listener(self->m_toplevelManager,
                                                          &toplevelManagerListener, self);
        }
    }

    static void globalRemove(void *data, wl_registry *, std::uint32_t name) {
        auto *self = static_cast<WaylandConnection *>(data);
        auto &outputs = self->m_outputs;
        auto gone = std::find_if(outputs.begin(), outputs.end(),
                                 [name](const auto &output) { return output->globalName == name; });
        if (gone == outputs.end())
            return;
        destroyOutput(**gone);
        outputs.erase(gone);
    }

    // Asks where the output lies, once both it and the manager are known.
    static void describePlace(WaylandConnection &self, Output &output) {
        if (!self.m_xdgOutputManager || output.xdgOutput)
            return;
        output.xdgOutput =
            zxdg_output_manager_v1_get_xdg_output(self.m_xdgOutputManager, output.output);
        zxdg_output_v1_add_listener(output.xdgOutput, &xdgOutputListener, &output);
    }

    static void destroyOutput(Output &output) {
        if (output.xdgOutput)
            zxdg_output_v1_destroy(output.xdgOutput);
        output.xdgOutput = nullptr;
        if (wl_output_get_version(output.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(output.output);
        else
            wl_output_destroy(output.output);
        output.output = nullptr;
    }

    static void outputGeometry(void *data, wl_output *, std::int32_t x, std::int32_t y,
                               std::int32_t, std::int32_t, std::int32_t, const char *, const char *,
                               std::int32_t transform) {
        auto *output = static_cast<Output *>(data);
        // Only where xdg-output does not say better.
        if (!output->xdgOutput)
            output->position = QPoint(x, y);
        output->transform = transform;
    }
    static void xdgPosition(void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y) {
        static_cast<Output *>(data)->position = QPoint(x, y);
    }
    static void xdgSize(void *data, zxdg_output_v1 *, std::int32_t width, std::int32_t height) {
        static_cast<Output *>(data)->logicalSize = QSize(width, height);
    }
    static void xdgDone(void *, zxdg_output_v1 *) {}
    static void xdgName(void *data, zxdg_output_v1 *, const char *name) {
        static_cast<Output *>(data)->name = QString::fromUtf8(name);
    }
    static void xdgDescription(void *, zxdg_output_v1 *, const char *) {}
    static void outputMode(void *data, wl_output *, std::uint32_t flags, std::int32_t width,
                           std::int32_t height, std::int32_t) {
        if (flags & WL_OUTPUT_MODE_CURRENT)
            static_cast<Output *>(data)->size = QSize(width, height);
    }
    static void outputDone(void *data, wl_output *) {
        static_cast<Output *>(data)->described = true;
    }
    static void outputScale(void *, wl_output *, std::int32_t) {}
    static void outputName(void *data, wl_output *, const char *name) {
        static_cast<Output *>(data)->name = QString::fromUtf8(name);
    }
    static void outputDescription(void *, wl_output *, const char *) {}

    static void toplevel(void *data, zwlr_foreign_toplevel_manager_v1 *,
                         zwlr_foreign_toplevel_handle_v1 *handle) {
        auto *self = static_cast<WaylandConnection *>(data);
        auto toplevel = std::make_unique<Toplevel>();
        toplevel->handle = handle;
        toplevel->owner = self;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, toplevel.get());
        self->m_toplevels.push_back(std::move(toplevel));
    }
    static void toplevelManagerFinished(void *data, zwlr_foreign_toplevel_manager_v1 *manager) {
        auto *self = static_cast<WaylandConnection *>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->m_toplevelManager = nullptr;
    }

    static void toplevelTitle(void *data, zwlr_foreign_toplevel_handle_v1 *, const char *title) {
        static_cast<Toplevel *>(data)->pendingTitle = QString::fromUtf8(title);
    }
    static void toplevelAppId(void *data, zwlr_foreign_toplevel_handle_v1 *, const char *appId) {
        static_cast<Toplevel *>(data)->pendingAppId = QString::fromUtf8(appId);
    }
    static void toplevelOutput(void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {}
    static void toplevelState(void *data, zwlr_foreign_toplevel_handle_v1 *, wl_array *states) {
        auto *toplevel = static_cast<Toplevel *>(data);
        toplevel->pendingActivated = false;
        const auto *state = static_cast<const std::uint32_t *>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)
                toplevel->pendingActivated = true;
    }
    static void toplevelDone(void *data, zwlr_foreign_toplevel_handle_v1 *) {
        auto *toplevel = static_cast<Toplevel *>(data);
        toplevel->appId = toplevel->pendingAppId;
        toplevel->title = toplevel->pendingTitle;
        toplevel->activated = toplevel->pendingActivated;
    }
    static void toplevelClosed(void *data, zwlr_foreign_toplevel_handle_v1 *handle);
    static void toplevelParent(void *, zwlr_foreign_toplevel_handle_v1 *,
                               zwlr_foreign_toplevel_handle_v1 *) {}

    static void callbackDone(void *data, wl_callback *, std::uint32_t) {
        *static_cast<bool *>(data) = true;
    }

    static const wl_registry_listener registryListener;
    static const wl_output_listener outputListener;
    static const zxdg_output_v1_listener xdgOutputListener;
    static const zwlr_foreign_toplevel_manager_v1_listener toplevelManagerListener;
    static const zwlr_foreign_toplevel_handle_v1_listener toplevelListener;
    static const wl_callback_listener callbackListener;
};

void WaylandConnection::Listeners::toplevelClosed(void *data,
                                                  zwlr_foreign_toplevel_handle_v1 *handle) {
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    auto &toplevels = static_cast<Toplevel *>(data)->owner->m_toplevels;
    toplevels.erase(std::remove_if(toplevels.begin(), toplevels.end(),
                                   [data](const auto &toplevel) { return toplevel.get() == data; }),
                    toplevels.end());
}

const wl_registry_listener WaylandConnection::Listeners::registryListener = {global, globalRemove};
const wl_output_listener WaylandConnection::Listeners::outputListener = {
    outputGeometry, outputMode, outputDone, outputScale, outputName, outputDescription};
const zxdg_output_v1_listener WaylandConnection::Listeners::xdgOutputListener = {
    xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};
const zwlr_foreign_toplevel_manager_v1_listener
    WaylandConnection::Listeners::toplevelManagerListener = {toplevel, toplevelManagerFinished};
const zwlr_foreign_toplevel_handle_v1_listener WaylandConnection::Listeners::toplevelListener = {
    toplevelTitle, toplevelAppId, toplevelOutput, toplevelOutput,
    toplevelState, toplevelDone,  toplevelClosed, toplevelParent};
const wl_callback_listener WaylandConnection::Listeners::callbackListener = {callbackDone};

WaylandConnection::WaylandConnection(wl_display *display, QString socketName, Toplevels toplevels)
    : m_display(display)
    , m_trackToplevels(toplevels)
    , m_socketName(std::move(socketName)) {}

Result<std::unique_ptr<WaylandConnection>>
WaylandConnection::connect(const QByteArray &socket, Toplevels toplevels, int timeoutMs) {
    const QString name = socketNameFor(socket);
    wl_display *display = wl_display_connect(socket.isEmpty() ? nullptr : socket.constData());
    if (!display)
        return Failure{QStringLiteral("No Wayland compositor answers at “%1”.").arg(name),
                       QString::fromLocal8Bit(std::strerror(errno))};
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display, name, toplevels));
    connection->m_registry = wl_display_get_registry(display);
    wl_registry_add_listener(connection->m_registry, &Listeners::registryListener,
                             connection.get());
    // Twice: the globals, then what the outputs and toplevels bound in the
    // first answer say about themselves.
    for (int i = 0; i < 2; ++i)
        if (Result<void> answered = connection->roundtrip(timeoutMs); !answered)
            return answered.failure();
    return connection;
}

WaylandConnection::~WaylandConnection() {
    for (auto &toplevel : m_toplevels)
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    if (m_toplevelManager)
        zwlr_foreign_toplevel_manager_v1_destroy(m_toplevelManager);
    for (auto &output : m_outputs)
        Listeners::destroyOutput(*output);
    if (m_xdgOutputManager)
        zxdg_output_manager_v1_destroy(m_xdgOutputManager);
    if (m_screencopy)
        zwlr_screencopy_manager_v1_destroy(m_screencopy);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_flush(m_display);
    wl_display_disconnect(m_display);
}

Failure WaylandConnection::lostFailure() const {
    const int error = wl_display_get_error(m_display);
    if (m_timedOut)
        return Failure{
            QStringLiteral("The Wayland compositor at “%1” stopped answering.").arg(m_socketName)};
    if (error == EPROTO)
        return Failure{QStringLiteral("The Wayland compositor at “%1” closed the connection "
                                      "over a protocol error.")
                           .arg(m_socketName)};
    return Failure{QStringLiteral("The Wayland compositor at “%1” went away.").arg(m_socketName),
                   error ? QString::fromLocal8Bit(std::strerror(error)) : QString()};
}

std::optional<Failure> WaylandConnection::broken() const {
    if (m_timedOut || wl_display_get_error(m_display) != 0)
        return lostFailure();
    return std::nullopt;
}

Result<void> WaylandConnection::dispatchPending() {
    if (wl_display_dispatch_pending(m_display) < 0)
        return lostFailure();
    return Done{};
}

Result<bool> WaylandConnection::dispatchUntil(const std::function<bool()> &done, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (m_timedOut)
        return lostFailure();
    for (;;) {
        if (Result<void> handled = dispatchPending(); !handled)
            return handled.failure();
        if (done())
            return true;
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0)
            return false;
        if (wl_display_prepare_read(m_display) != 0)
            continue; // events arrived meanwhile: handle them first
        pollfd poller{wl_display_get_fd(m_display), POLLIN, 0};
        bool flushed = false;
        while (!flushed) {
            if (wl_display_flush(m_display) >= 0) {
                flushed = true;
            } else if (errno == EAGAIN) {
                pollfd writable{poller.fd, POLLOUT, 0};
                ::poll(&writable, 1, int(remaining));
            } else {
                wl_display_cancel_read(m_display);
                return lostFailure();
            }
        }
        const int ready = ::poll(&poller, 1, int(remaining));
        if (ready <= 0) {
            wl_display_cancel_read(m_display);
            continue; // a signal or the deadline: checked above
        }
        if (wl_display_read_events(m_display) < 0)
            return lostFailure();
    }
}

Result<void> WaylandConnection::dispatchUntilWoken(int wakeFd) {
    for (;;) {
        if (Result<void> handled = dispatchPending(); !handled)
            return handled;
        if (wl_display_prepare_read(m_display) != 0)
            continue;
        if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(m_display);
            return lostFailure();
        }
        pollfd pollers[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(pollers, 2, -1) <= 0 || (pollers[1].revents & POLLIN) != 0) {
            wl_display_cancel_read(m_display);
            if ((pollers[1].revents & POLLIN) != 0)
                return Done{};
            continue;
        }
        if (wl_display_read_events(m_display) < 0)
            return lostFailure();
    }
}

Result<void> WaylandConnection::roundtrip(int timeoutMs) {
    bool answered = false;
    wl_callback *callback = wl_display_sync(m_display);
    wl_callback_add_listener(callback, &Listeners::callbackListener, &answered);
    Result<bool> result = dispatchUntil([&answered] { return answered; }, timeoutMs);
    wl_callback_destroy(callback);
    if (!result)
        return result.failure();
    if (!*result) {
        // A compositor that does not answer a round trip this long is as
        // good as gone, and the answers still owed would mislead later calls.
        m_timedOut = true;
        return lostFailure();
    }
    return Done{};
}

bool compositorOffersScreenCopy(const QByteArray &socket) {
    auto connection =
        WaylandConnection::connect(socket, WaylandConnection::Toplevels::ignore, 2000);
    return connection && (*connection)->screencopy() != nullptr;
}

} // namespace kestrova
