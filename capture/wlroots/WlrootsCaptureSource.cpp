#include "WlrootsCaptureSource.h"

#include "capture/DesktopLayout.h"
#include "capture/wlroots/OutputPicture.h"
#include "capture/wlroots/SharedMemory.h"
#include "capture/wlroots/WaylandConnection.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr int connectTimeoutMs = 5000;
// A copy completes at the output's next frame; an output that shows none for
// this long is switched off or its compositor stuck.
constexpr int copyTimeoutMs = 5000;
constexpr int roundtripTimeoutMs = 2000;

// What the compositor offers to copy an output into (the "buffer" events up
// to "buffer_done"): the first shared-memory format we can read as it lies.
struct BufferOffer {
    std::uint32_t format = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool usable = false;
    std::uint32_t refusedFormat = 0; // the last format we could not read
    bool offered = false;            // some "buffer" arrived
    bool done = false;               // "buffer_done" arrived (version 3)

    void add(std::uint32_t shmFormat, std::uint32_t w, std::uint32_t h, std::uint32_t s) {
        offered = true;
        if (usable)
            return;
        if (!layoutOf(shmFormat)) {
            refusedFormat = shmFormat;
            return;
        }
        format = shmFormat;
        width = int(w);
        height = int(h);
        stride = int(s);
        usable = width > 0 && height > 0 && stride >= width * 4;
    }
    // Before version 3 the offer ends with its one "buffer" event.
    bool complete(std::uint32_t version) const { return version >= 3 ? done : offered; }

    // wl_shm's formats name a little-endian 32-bit word: ARGB8888 lies in
    // memory as B, G, R, A.
    static std::optional<PixelLayout> layoutOf(std::uint32_t shmFormat) {
        switch (shmFormat) {
        case WL_SHM_FORMAT_ARGB8888:
        case WL_SHM_FORMAT_XRGB8888:
            return PixelLayout::bgrx;
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_XBGR8888:
            return PixelLayout::rgbx;
        default:
            return std::nullopt;
        }
    }
};

// A buffer of shared memory the compositor copies an output into, kept for
// the next copy of the same size.
struct ShmBuffer {
    std::shared_ptr<SharedMemory> memory;
    wl_buffer *buffer = nullptr;
    BufferOffer madeFor;

    ShmBuffer() = default;
    ShmBuffer(const ShmBuffer &) = delete;
    ShmBuffer &operator=(const ShmBuffer &) = delete;
    ~ShmBuffer() { forget(); }

    bool fits(const BufferOffer &offer) const {
        return buffer && madeFor.format == offer.format && madeFor.width == offer.width &&
               madeFor.height == offer.height && madeFor.stride == offer.stride;
    }
    // Whether a frame handed out still reads the memory: then the next copy
    // must go elsewhere.
    bool lent() const { return memory.use_count() > 1; }

    void forget() {
        if (buffer)
            wl_buffer_destroy(buffer);
        buffer = nullptr;
        memory.reset();
    }

    // Fresh memory of the size offered. A frame still reading the old
    // memory keeps it.
    Result<void> remake(wl_shm *shm, const BufferOffer &offer) {
        forget();
        auto made = SharedMemory::make(std::size_t(offer.stride) * offer.height);
        if (!made)
            return made.failure();
        memory = std::move(made).value();
        wl_shm_pool *pool = wl_shm_create_pool(shm, memory->fd(), int(memory->size()));
        buffer = wl_shm_pool_create_buffer(pool, 0, offer.width, offer.height, offer.stride,
                                           offer.format);
        // The buffer keeps the memory; the pool is not needed to use it.
        wl_shm_pool_destroy(pool);
        madeFor = offer;
        return Done{};
    }
};

struct FrameDestroyer {
    void operator()(zwlr_screencopy_frame_v1 *frame) const {
        zwlr_screencopy_frame_v1_destroy(frame);
    }
};
// A copy request; gone with its owner, and with it any copy still pending.
using CopyFrame = std::unique_ptr<zwlr_screencopy_frame_v1, FrameDestroyer>;

// One copy for image(): its offer, then whether it was done or refused.
struct Copy {
    BufferOffer offer;
    std::uint32_t flags = 0;
    bool ready = false;
    bool failed = false;
};

void copyBuffer(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t width,
                std::uint32_t height, std::uint32_t stride) {
    static_cast<Copy *>(data)->offer.add(format, width, height, stride);
}
void copyFlags(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t flags) {
    static_cast<Copy *>(data)->flags = flags;
}
void copyReady(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t,
               std::uint32_t) {
    static_cast<Copy *>(data)->ready = true;
}
void copyFailed(void *data, zwlr_screencopy_frame_v1 *) {
    static_cast<Copy *>(data)->failed = true;
}
void copyDamage(void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t,
                std::uint32_t) {}
void copyDmabuf(void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t) {}
void copyBufferDone(void *data, zwlr_screencopy_frame_v1 *) {
    static_cast<Copy *>(data)->offer.done = true;
}

const zwlr_screencopy_frame_v1_listener copyListener = {
    copyBuffer, copyFlags, copyReady, copyFailed, copyDamage, copyDmabuf, copyBufferDone};

} // namespace

// The copies of one output. Besides image()'s own copies, a copy with damage
// stays pending on it: wlroots completes such a copy only at the first frame
// of the output that drew something since its previous completed one (the
// very first completes at once). Requests are numbered in the order they
// are sent, which is the order the compositor handles them in: when the
// pending one was sent before the copy of the last picture and has still
// not completed, nothing was drawn on the output since that picture (a
// frame that drew something after it would have completed the pending one,
// and its "ready" comes before the answer to any later round trip). Only the
// last picture of each output is remembered.
//
// Lives on its source's connection, under its lock.
struct OutputCopies {
    WaylandConnection *connection = nullptr;
    std::uint32_t globalName = 0;
    std::uint64_t *requestSequence = nullptr; // the source's
    int *damageReports = nullptr;             // the source's statistics

    CopyFrame watch;
    BufferOffer watchOffer;
    bool watchSent = false; // copy_with_damage sent, not completed
    std::uint64_t watchSequence = 0;
    ShmBuffer watchBuffer;

    // Where image() copies to, reused while no frame reads it any more.
    ShmBuffer pictureBuffer;
    std::uint64_t pictureSerial = 0;
    std::uint64_t pictureSequence = 0;

    ~OutputCopies() { stopWatching(); }

    wl_output *output() const {
        for (const auto &output : connection->outputs())
            if (output->globalName == globalName)
                return output->output;
        return nullptr;
    }

    void stopWatching() {
        watch.reset();
        watchSent = false;
    }

    // Puts a copy with damage in place unless one is already pending.
    void watchForDamage() {
        zwlr_screencopy_manager_v1 *manager = connection->screencopy();
        wl_output *wlOutput = output();
        if (watch || !manager || !wlOutput ||
            connection->screencopyVersion() <
                ZWLR_SCREENCOPY_FRAME_V1_COPY_WITH_DAMAGE_SINCE_VERSION)
            return;
        watchOffer = {};
        watch.reset(zwlr_screencopy_manager_v1_capture_output(manager, 0, wlOutput));
        zwlr_screencopy_frame_v1_add_listener(watch.get(), &watchListener, this);
    }

    // The offer is complete: send the copy with damage into a buffer of the
    // size offered (made once, made again when the output's size changed).
    void sendWatch() {
        if (!watchOffer.usable) {
            stopWatching();
            return;
        }
        if (!watchBuffer.fits(watchOffer) && !watchBuffer.remake(connection->shm(), watchOffer)) {
            stopWatching();
            return;
        }
        zwlr_screencopy_frame_v1_copy_with_damage(watch.get(), watchBuffer.buffer);
        watchSent = true;
        watchSequence = ++*requestSequence;
    }

    static void onBuffer(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format,
                         std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
        auto *self = static_cast<OutputCopies *>(data);
        self->watchOffer.add(format, width, height, stride);
        if (self->connection->screencopyVersion() < 3 && !self->watchSent)
            self->sendWatch();
    }
    static void onBufferDone(void *data, zwlr_screencopy_frame_v1 *) {
        auto *self = static_cast<OutputCopies *>(data);
        if (!self->watchSent)
            self->sendWatch();
    }
    static void onReady(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t,
                        std::uint32_t) {
        auto *self = static_cast<OutputCopies *>(data);
        ++*self->damageReports;
        self->stopWatching();
        // At once, so that what is drawn from now on is caught.
        self->watchForDamage();
    }
    static void onFailed(void *data, zwlr_screencopy_frame_v1 *) {
        // Put in place again at the next image().
        static_cast<OutputCopies *>(data)->stopWatching();
    }
    static void ignoreFlags(void *, zwlr_screencopy_frame_v1 *, std::uint32_t) {}

    static const zwlr_screencopy_frame_v1_listener watchListener;
};

const zwlr_screencopy_frame_v1_listener OutputCopies::watchListener = {
    onBuffer, ignoreFlags, onReady, onFailed, copyDamage, copyDmabuf, onBufferDone};

struct WlrootsCaptureSource::SessionWatch {
    int wakeFd = -1;
    std::thread thread;
    // Expires when the session closes: an end reported after that is stale.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    ~SessionWatch() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

WlrootsCaptureSource::WlrootsCaptureSource(QByteArray socket)
    : m_socket(std::move(socket)) {}

WlrootsCaptureSource::~WlrootsCaptureSource() {
    closeSession();
    std::lock_guard lock(m_mutex);
    m_outputs.clear();
    m_connection.reset();
}

Result<WaylandConnection *> WlrootsCaptureSource::connectionLocked() {
    if (m_connection) {
        if (std::optional<Failure> broken = m_connection->broken())
            dropConnectionLocked(*broken);
        else
            return m_connection.get();
    }
    auto connected = WaylandConnection::connect(m_socket, WaylandConnection::Toplevels::ignore,
                                                connectTimeoutMs);
    if (!connected)
        return connected.failure();
    m_connection = std::move(connected).value();
    return m_connection.get();
}

void WlrootsCaptureSource::dropConnectionLocked(const Failure &why) {
    if (!m_connection)
        return;
    logLine(QStringLiteral("error: ") + why.describe());
    m_outputs.clear();
    m_connection.reset();
}

void WlrootsCaptureSource::syncOutputsLocked() {
    const auto &outputs = m_connection->outputs();
    for (auto it = m_outputs.begin(); it != m_outputs.end();) {
        const bool present = std::any_of(outputs.begin(), outputs.end(), [&](const auto &output) {
            return output->globalName == it->first;
        });
        it = present ? std::next(it) : m_outputs.erase(it);
    }
    for (const auto &output : outputs) {
        auto &copies = m_outputs[output->globalName];
        if (copies)
            continue;
        copies = std::make_unique<OutputCopies>();
        copies->connection = m_connection.get();
        copies->globalName = output->globalName;
        copies->requestSequence = &m_requestSequence;
        copies->damageReports = &m_statistics.damageReports;
    }
}

std::variant<std::vector<Display>, DisplayListError> WlrootsCaptureSource::activeDisplays() {
    std::lock_guard lock(m_mutex);
    Result<WaylandConnection *> connection = connectionLocked();
    if (!connection)
        return DisplayListError{connection.failure().describe()};
    // Outputs plugged in or out since the last call.
    if (Result<void> answered = (*connection)->roundtrip(roundtripTimeoutMs); !answered) {
        dropConnectionLocked(answered.failure());
        return DisplayListError{answered.failure().describe()};
    }
    syncOutputsLocked();
    // The compositor places outputs in its own (logical) space, where a
    // scaled output takes fewer units than it has pixels. Pictures are in
    // pixels: positions are scaled by the largest scale of any output, so
    // that every output's pixels fit where it lies and none overlaps
    // another (outputs of a smaller scale are shown smaller than laid out).
    const auto pixelSize = [](const WaylandConnection::Output &output) {
        // Turned a quarter: the picture is as tall as the mode is wide.
        return output.transform % 2 == 1 ? output.size.transposed() : output.size;
    };
    double scale = 1;
    for (const auto &output : (*connection)->outputs())
        if (output->described && !output->logicalSize.isEmpty())
            scale = std::max(scale, double(pixelSize(*output).width()) /
                                        double(output->logicalSize.width()));
    std::vector<Display> displays;
    for (const auto &output : (*connection)->outputs()) {
        if (!output->described || output->size.isEmpty())
            continue;
        const QPoint position(int(std::lround(output->position.x() * scale)),
                              int(std::lround(output->position.y() * scale)));
        displays.push_back(Display{output->name, QRect(position, pixelSize(*output))});
    }
    std::stable_partition(displays.begin(), displays.end(), [](const Display &display) {
        return display.geometry.topLeft() == QPoint(0, 0);
    });
    return displays;
}

std::optional<Failure> WlrootsCaptureSource::unreachable() {
    std::lock_guard lock(m_mutex);
    Result<WaylandConnection *> connection = connectionLocked();
    if (!connection)
        return Failure{QStringLiteral("The screen can’t be captured: no Wayland compositor "
                                      "answers."),
                       connection.failure().describe()};
    if (!(*connection)->screencopy())
        return Failure{QStringLiteral("The screen can’t be captured: the Wayland compositor at "
                                      "“%1” does not offer wlroots screen copy. Record through "
                                      "the desktop's screen-sharing portal instead (--backend "
                                      "portal).")
                           .arg((*connection)->socketName())};
    return std::nullopt;
}

std::optional<Frame> WlrootsCaptureSource::image(const Display &display) {
    std::lock_guard lock(m_mutex);
    Result<WaylandConnection *> connected = connectionLocked();
    if (!connected) {
        logLine(QStringLiteral("error: ") + connected.failure().describe());
        return std::nullopt;
    }
    WaylandConnection &connection = **connected;
    zwlr_screencopy_manager_v1 *manager = connection.screencopy();
    if (!manager || !connection.shm()) {
        logLine(QStringLiteral("error: the Wayland compositor at “%1” does not offer wlroots "
                               "screen copy")
                    .arg(connection.socketName()));
        return std::nullopt;
    }
    if (Result<void> handled = connection.dispatchPending(); !handled) {
        dropConnectionLocked(handled.failure());
        return std::nullopt;
    }
    syncOutputsLocked();
    const auto &outputs = connection.outputs();
    const auto found = std::find_if(outputs.begin(), outputs.end(), [&](const auto &output) {
        return output->name == display.name;
    });
    if (found == outputs.end()) {
        logLine(QStringLiteral("error: the output %1 is gone").arg(display.name));
        return std::nullopt;
    }
    // Read now: the events handled below may remove the output.
    OutputCopies &copies = *m_outputs.at((*found)->globalName);
    const std::int32_t transform = (*found)->transform;
    copies.watchForDamage();

    Copy copy;
    CopyFrame frame(zwlr_screencopy_manager_v1_capture_output(manager, 0, (*found)->output));
    zwlr_screencopy_frame_v1_add_listener(frame.get(), &copyListener, &copy);
    const std::uint32_t version = connection.screencopyVersion();
    const auto giveUp = [&](const std::optional<Failure> &lost, const QString &why) {
        frame.reset(); // before the connection it lives on
        if (lost)
            dropConnectionLocked(*lost);
        else
            logLine(QStringLiteral("error: ") + why);
        return std::nullopt;
    };
    // An output copies only when it shows a new frame: one switched off
    // (power saving) may never.
    const QString late =
        QStringLiteral("the compositor did not copy the output %1 within %2 s (is it switched "
                       "off?)")
            .arg(display.name)
            .arg(copyTimeoutMs / 1000);
    const Result<bool> offered = connection.dispatchUntil(
        [&] { return copy.failed || copy.offer.complete(version); }, copyTimeoutMs);
    if (!offered)
        return giveUp(offered.failure(), {});
    if (!*offered)
        return giveUp({}, late);
    const QString refused =
        QStringLiteral("the compositor refused to copy the output %1").arg(display.name);
    if (copy.failed)
        return giveUp({}, refused);
    if (!copy.offer.usable)
        return giveUp({}, QStringLiteral("the output %1 offers no picture format Kestrova reads "
                                         "(wl_shm format 0x%2)")
                              .arg(display.name)
                              .arg(copy.offer.refusedFormat, 8, 16, QLatin1Char('0')));
    ShmBuffer &target = copies.pictureBuffer;
    if (!target.fits(copy.offer) || target.lent()) {
        if (Result<void> made = target.remake(connection.shm(), copy.offer); !made)
            return giveUp({}, made.failure().describe());
    }
    zwlr_screencopy_frame_v1_copy(frame.get(), target.buffer);
    const std::uint64_t sequence = ++m_requestSequence;
    const Result<bool> copied =
        connection.dispatchUntil([&] { return copy.failed || copy.ready; }, copyTimeoutMs);
    if (!copied)
        return giveUp(copied.failure(), {});
    if (!*copied)
        return giveUp({}, late);
    if (copy.failed)
        return giveUp({}, refused);
    frame.reset();

    std::shared_ptr<SharedMemory> pixels = target.memory;
    if (copy.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT)
        outputpicture::flipRows(pixels->data(), copy.offer.height, copy.offer.stride);
    Frame result;
    result.width = copy.offer.width;
    result.height = copy.offer.height;
    result.strideBytes = copy.offer.stride;
    if (transform != WL_OUTPUT_TRANSFORM_NORMAL) {
        auto turned =
            outputpicture::upright(pixels->data(), result.width, result.height, result.strideBytes,
                                   transform, &result.width, &result.height);
        if (!turned) {
            logLine(QStringLiteral("error: ") + turned.failure().describe());
            return std::nullopt;
        }
        pixels = std::move(turned).value();
        result.strideBytes = result.width * 4;
    }
    result.layout = *BufferOffer::layoutOf(copy.offer.format);
    result.pixels = pixels->data();
    result.owner = pixels;
    result.serial = nextFrameSerial();
    copies.pictureSerial = result.serial;
    copies.pictureSequence = sequence;
    ++m_statistics.copies;
    return result;
}

std::optional<Frame> WlrootsCaptureSource::desktopImage(const std::vector<Display> &displays) {
    std::vector<std::pair<Display, std::uint64_t>> parts;
    std::optional<Frame> desktop = desktoplayout::compose(displays, [&](const Display &display) {
        std::optional<Frame> frame = image(display);
        if (frame)
            parts.emplace_back(display, frame->serial);
        return frame;
    });
    if (!desktop || displays.size() < 2)
        return desktop;
    desktop->serial = nextFrameSerial();
    std::lock_guard lock(m_mutex);
    m_desktop = DesktopPicture{desktop->serial, std::move(parts)};
    return desktop;
}

bool WlrootsCaptureSource::outputUnchangedLocked(const QString &name, std::uint64_t serial) const {
    for (const auto &output : m_connection->outputs()) {
        if (output->name != name)
            continue;
        const OutputCopies &copies = *m_outputs.at(output->globalName);
        return serial != 0 && copies.pictureSerial == serial && copies.watchSent &&
               copies.watchSequence < copies.pictureSequence;
    }
    return false;
}

bool WlrootsCaptureSource::unchangedSince(const Display &display, std::uint64_t serial) {
    std::lock_guard lock(m_mutex);
    if (serial == 0 || !m_connection || m_connection->broken())
        return false;
    // Every "ready" the compositor sent for what it drew so far.
    if (Result<void> answered = m_connection->roundtrip(roundtripTimeoutMs); !answered) {
        dropConnectionLocked(answered.failure());
        return false;
    }
    syncOutputsLocked();
    if (serial != m_desktop.serial)
        return outputUnchangedLocked(display.name, serial);
    // The whole desktop: laid out as then (the caller asks for the area it
    // spans), and nothing drawn on any of its outputs.
    std::vector<Display> then;
    for (const auto &[part, partSerial] : m_desktop.parts)
        then.push_back(part);
    if (desktoplayout::desktopOf(then).geometry != display.geometry)
        return false;
    return std::all_of(m_desktop.parts.begin(), m_desktop.parts.end(), [&](const auto &part) {
        return outputUnchangedLocked(part.first.name, part.second);
    });
}

WlrootsCaptureSource::Statistics WlrootsCaptureSource::statistics() const {
    std::lock_guard lock(m_mutex);
    return m_statistics;
}

void WlrootsCaptureSource::openSession(SessionEnded ended) {
    closeSession();
    auto session = std::make_unique<SessionWatch>();
    std::weak_ptr<int> alive = session->alive;
    const auto report = [alive, ended](const QString &what, const Failure &lost) {
        mainqueue::async([alive, ended, what, lost] {
            if (alive.expired() || !ended)
                return;
            ended(Failure{what + QStringLiteral(", so recording is off. Captures already taken "
                                                "are kept; turn recording on again to restart "
                                                "it."),
                          lost.describe()});
        });
    };
    // A connection of its own: the watch never waits for a tick's lock.
    auto connected = WaylandConnection::connect(m_socket, WaylandConnection::Toplevels::ignore,
                                                connectTimeoutMs);
    if (!connected) {
        report(QStringLiteral("Kestrova can’t reach the Wayland compositor"), connected.failure());
        m_session = std::move(session);
        return;
    }
    session->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (session->wakeFd < 0) {
        logLine(QStringLiteral("error: cannot watch the Wayland compositor: eventfd failed"));
        m_session = std::move(session);
        return;
    }
    session->thread =
        std::thread([connection = std::shared_ptr<WaylandConnection>(std::move(connected).value()),
                     wakeFd = session->wakeFd, report] {
            if (Result<void> watched = connection->dispatchUntilWoken(wakeFd); !watched)
                report(QStringLiteral("The Wayland compositor went away"), watched.failure());
        });
    m_session = std::move(session);
}

void WlrootsCaptureSource::closeSession() {
    m_session.reset();
}

} // namespace kestrova
