#include "PortalCaptureSource.h"

#include "capture/portal/PipeWireStream.h"
#include "capture/portal/ScreenCastPortal.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Preferences.h"

#include <QDBusConnection>
#include <QTimer>

#include <unistd.h>

#include <chrono>

namespace kestrova {

namespace {

constexpr int streamEndGraceMs = 500;

QDBusConnection busFor(const QString &address) {
    if (address.isEmpty())
        return QDBusConnection::sessionBus();
    return QDBusConnection::connectToBus(address, QStringLiteral("kestrova-portal-") + address);
}

} // namespace

PortalCaptureSource::PortalCaptureSource()
    : PortalCaptureSource(Options{}) {}

PortalCaptureSource::PortalCaptureSource(Options options)
    : m_options(std::move(options)) {}

PortalCaptureSource::~PortalCaptureSource() {
    closeSession();
}

void PortalCaptureSource::openSession(SessionEnded ended) {
    closeSession();
    m_ended = std::move(ended);
    unsigned generation = 0;
    {
        std::lock_guard lock(m_mutex);
        m_state = State::asking;
        generation = ++m_generation;
    }
    Preferences &preferences =
        m_options.preferences ? *m_options.preferences : Preferences::standard();
    logLine(QStringLiteral("Asking the desktop to share the screen"));
    m_portal = std::make_unique<ScreenCastPortal>(
        busFor(m_options.busAddress), preferences,
        [this, generation](std::vector<ScreenCastGrant> grants) {
            // Any monitor's stream ending ends the session: a capture never
            // shows some of the monitors as if they were all.
            const auto streamEnded = [this, generation](const Failure &reason) {
                // The loop thread must not wait for the main thread. When
                // the desktop stops sharing, its stream often ends a moment
                // before the portal says the session closed; the portal's
                // reason is the one to show, so it gets a moment to arrive.
                mainqueue::async([this, alive = std::weak_ptr<int>(m_lifetime), generation,
                                  reason] {
                    if (alive.expired() || !m_portal)
                        return;
                    QTimer::singleShot(
                        streamEndGraceMs, m_portal.get(), [this, generation, reason] {
                            endSession(Failure{QStringLiteral("The screen stream from PipeWire "
                                                              "ended, so recording is off. "
                                                              "Captures already taken are kept; "
                                                              "turn recording on again to "
                                                              "restart it."),
                                               reason.describe()},
                                       generation);
                        });
                });
            };
            std::vector<SharedMonitor> monitors;
            for (std::size_t i = 0; i < grants.size(); ++i) {
                const ScreenCastGrant &grant = grants[i];
                auto connected =
                    PipeWireStream::connect(grant.pipeWireFd, grant.nodeId, streamEnded);
                if (!connected) {
                    // Connections not yet handed to a stream are closed here.
                    for (std::size_t rest = i + 1; rest < grants.size(); ++rest)
                        ::close(grants[rest].pipeWireFd);
                    endSession(Failure{QStringLiteral("PipeWire could not deliver the shared "
                                                      "screen, so recording is off. Make sure "
                                                      "PipeWire is installed and running."),
                                       connected.failure().describe()},
                               generation);
                    return;
                }
                logLine(
                    QStringLiteral("Screen sharing started (PipeWire node %1)").arg(grant.nodeId));
                monitors.push_back(SharedMonitor{
                    std::shared_ptr<PipeWireStream>(std::move(connected).value()), grant.position});
            }
            std::lock_guard lock(m_mutex);
            if (m_generation != generation)
                return;
            m_monitors = std::move(monitors);
            m_state = State::streaming;
            m_changed.notify_all();
        },
        [this, generation](const Failure &reason) { endSession(reason, generation); },
        m_allDisplays);
    m_portal->start();
}

void PortalCaptureSource::endSession(const Failure &reason, unsigned generation) {
    {
        std::lock_guard lock(m_mutex);
        if (m_generation != generation || m_state == State::closed)
            return;
    }
    // The portal object may be the caller: let it finish before it goes.
    SessionEnded ended = std::move(m_ended);
    m_ended = nullptr;
    if (m_portal)
        m_portal.release()->deleteLater();
    std::vector<SharedMonitor> monitors;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_state = State::closed;
        monitors = std::move(m_monitors);
        m_monitors.clear();
        m_changed.notify_all();
    }
    monitors.clear();
    if (ended)
        ended(reason);
}

void PortalCaptureSource::closeSession() {
    std::vector<SharedMonitor> monitors;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::closed && !m_portal)
            return;
        ++m_generation;
        m_state = State::closed;
        monitors = std::move(m_monitors);
        m_monitors.clear();
        m_changed.notify_all();
    }
    m_ended = nullptr;
    monitors.clear();
    m_portal.reset(); // closes the portal session
}

void PortalCaptureSource::chooseDisplays(DisplayChoice choice) {
    m_allDisplays = choice == DisplayChoice::all;
}

std::shared_ptr<PipeWireStream> PortalCaptureSource::stream() const {
    std::lock_guard lock(m_mutex);
    return m_monitors.empty() ? nullptr : m_monitors.front().stream;
}

namespace {

// "portal" for the first monitor (as with one), "portal 2" and on for the others.
QString monitorName(std::size_t index) {
    return index == 0 ? QStringLiteral("portal") : QStringLiteral("portal %1").arg(index + 1);
}

} // namespace

std::shared_ptr<PipeWireStream> PortalCaptureSource::streamOf(const Display &display,
                                                              QPoint *position) const {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_monitors.size(); ++i) {
        if (monitorName(i) != display.name)
            continue;
        if (position)
            *position = m_monitors[i].position;
        return m_monitors[i].stream;
    }
    return nullptr;
}

std::variant<std::vector<Display>, DisplayListError> PortalCaptureSource::activeDisplays() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.firstFrameTimeoutMs);
    std::vector<SharedMonitor> monitors;
    State state = State::closed;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [this] { return m_state != State::asking; });
        state = m_state;
        monitors = m_monitors;
    }
    if (state == State::asking)
        return DisplayListError{
            QStringLiteral("the desktop has not given permission to share the screen yet")};
    if (monitors.empty())
        return DisplayListError{QStringLiteral("screen sharing is not running")};
    std::vector<Display> displays;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::optional<QSize> size =
            monitors[i].stream->waitForFrame(int(std::max<qint64>(0, remaining.count())));
        if (!size)
            return DisplayListError{
                QStringLiteral("no picture has arrived from the shared screen yet")};
        displays.push_back(Display{monitorName(i), QRect(monitors[i].position, *size)});
    }
    return displays;
}

std::optional<Failure> PortalCaptureSource::awaitingConsent() const {
    std::lock_guard lock(m_mutex);
    if (m_state != State::asking)
        return std::nullopt;
    return Failure{QStringLiteral("Waiting for permission to share the screen.")};
}

std::optional<Frame> PortalCaptureSource::image(const Display &display) {
    const std::shared_ptr<PipeWireStream> stream = streamOf(display);
    if (!stream)
        return std::nullopt;
    return stream->newestFrame();
}

bool PortalCaptureSource::unchangedSince(const Display &display, std::uint64_t serial) {
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::streaming)
            return false;
    }
    QPoint position;
    const std::shared_ptr<PipeWireStream> stream = streamOf(display, &position);
    // Serials are never reused, so a picture of an earlier session's stream
    // is never the newest of this one.
    return stream && display.geometry.topLeft() == position &&
           stream->unchangedSince(display.geometry.size(), serial);
}

} // namespace kestrova
