#include "PortalCaptureSource.h"

#include "capture/portal/PipeWireStream.h"
#include "capture/portal/ScreenCastPortal.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/Preferences.h"

#include <QDBusConnection>
#include <QTimer>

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
        [this, generation](ScreenCastGrant grant) {
            auto connected = PipeWireStream::connect(
                grant.pipeWireFd, grant.nodeId, [this, generation](const Failure &reason) {
                    // The loop thread must not wait for the main thread. When
                    // the desktop stops sharing, its stream often ends a moment
                    // before the portal says the session closed; the portal's
                    // reason is the one to show, so it gets a moment to arrive.
                    mainqueue::async(
                        [this, alive = std::weak_ptr<int>(m_lifetime), generation, reason] {
                            if (alive.expired() || !m_portal)
                                return;
                            QTimer::singleShot(
                                streamEndGraceMs, m_portal.get(), [this, generation, reason] {
                                    endSession(
                                        Failure{QStringLiteral("The screen stream from PipeWire "
                                                               "ended, so recording is off. "
                                                               "Captures already taken are kept; "
                                                               "turn recording on again to "
                                                               "restart it."),
                                                reason.describe()},
                                        generation);
                                });
                        });
                });
            if (!connected) {
                endSession(Failure{QStringLiteral("PipeWire could not deliver the shared "
                                                  "screen, so recording is off. Make sure "
                                                  "PipeWire is installed and running."),
                                   connected.failure().describe()},
                           generation);
                return;
            }
            logLine(QStringLiteral("Screen sharing started (PipeWire node %1)").arg(grant.nodeId));
            std::lock_guard lock(m_mutex);
            if (m_generation != generation)
                return;
            m_stream = std::shared_ptr<PipeWireStream>(std::move(connected).value());
            m_state = State::streaming;
            m_changed.notify_all();
        },
        [this, generation](const Failure &reason) { endSession(reason, generation); });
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
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_state = State::closed;
        stream = std::move(m_stream);
        m_changed.notify_all();
    }
    stream.reset();
    if (ended)
        ended(reason);
}

void PortalCaptureSource::closeSession() {
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::closed && !m_portal)
            return;
        ++m_generation;
        m_state = State::closed;
        stream = std::move(m_stream);
        m_changed.notify_all();
    }
    m_ended = nullptr;
    stream.reset();
    m_portal.reset(); // closes the portal session
}

std::shared_ptr<PipeWireStream> PortalCaptureSource::stream() const {
    std::lock_guard lock(m_mutex);
    return m_stream;
}

std::variant<std::vector<Display>, DisplayListError> PortalCaptureSource::activeDisplays() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.firstFrameTimeoutMs);
    std::shared_ptr<PipeWireStream> stream;
    State state = State::closed;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [this] { return m_state != State::asking; });
        state = m_state;
        stream = m_stream;
    }
    if (state == State::asking)
        return DisplayListError{
            QStringLiteral("the desktop has not given permission to share the screen yet")};
    if (!stream)
        return DisplayListError{QStringLiteral("screen sharing is not running")};
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<QSize> size =
        stream->waitForFrame(int(std::max<qint64>(0, remaining.count())));
    if (!size)
        return DisplayListError{
            QStringLiteral("no picture has arrived from the shared screen yet")};
    return std::vector<Display>{Display{QStringLiteral("portal"), QRect(QPoint(), *size)}};
}

std::optional<Failure> PortalCaptureSource::awaitingConsent() const {
    std::lock_guard lock(m_mutex);
    if (m_state != State::asking)
        return std::nullopt;
    return Failure{QStringLiteral("Waiting for permission to share the screen.")};
}

std::optional<Frame> PortalCaptureSource::image(const Display &) {
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(m_mutex);
        stream = m_stream;
    }
    if (!stream)
        return std::nullopt;
    return stream->newestFrame();
}

bool PortalCaptureSource::unchangedSince(const Display &display, std::uint64_t serial) {
    std::shared_ptr<PipeWireStream> stream;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::streaming)
            return false;
        stream = m_stream;
    }
    // Serials are never reused, so a picture of an earlier session's stream
    // is never the newest of this one.
    return stream && display.geometry.topLeft() == QPoint() &&
           stream->unchangedSince(display.geometry.size(), serial);
}

} // namespace kestrova
