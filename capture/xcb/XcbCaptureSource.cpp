#include "XcbCaptureSource.h"

#include "capture/DesktopLayout.h"
#include "capture/xcb/XcbPixelFormat.h"
#include "capture/xcb/XcbScreenChanges.h"
#include "capture/xcb/XcbWindowList.h"

#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

namespace kestrova {

// One System V shared memory segment attached to one X connection. The
// server writes a grab into it and the encoder reads it from there.
class SharedMemorySegment {
public:
    static std::unique_ptr<SharedMemorySegment> create(std::shared_ptr<XcbConnection> connection,
                                                       std::size_t size) {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return nullptr;
        void *address = ::shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void *>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection->get());
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            connection->get(), xcb_shm_attach_checked(connection->get(), segment, id, 0)));
        // Marked for removal at once: it goes away with its last user, even
        // if this process is killed.
        ::shmctl(id, IPC_RMID, nullptr);
        if (error) {
            ::shmdt(address);
            return nullptr;
        }
        return std::unique_ptr<SharedMemorySegment>(
            new SharedMemorySegment(std::move(connection), segment, address, size));
    }

    ~SharedMemorySegment() {
        if (!m_connection->hasError()) {
            xcb_shm_detach(m_connection->get(), m_segment);
            xcb_flush(m_connection->get());
        }
        ::shmdt(m_address);
    }
    SharedMemorySegment(const SharedMemorySegment &) = delete;
    SharedMemorySegment &operator=(const SharedMemorySegment &) = delete;

    const std::shared_ptr<XcbConnection> &connection() const { return m_connection; }
    xcb_shm_seg_t id() const { return m_segment; }
    uchar *data() const { return static_cast<uchar *>(m_address); }
    std::size_t size() const { return m_size; }

private:
    SharedMemorySegment(std::shared_ptr<XcbConnection> connection, xcb_shm_seg_t segment,
                        void *address, std::size_t size)
        : m_connection(std::move(connection))
        , m_segment(segment)
        , m_address(address)
        , m_size(size) {}
    std::shared_ptr<XcbConnection> m_connection;
    xcb_shm_seg_t m_segment;
    void *m_address;
    std::size_t m_size;
};

// Segments are as large as a whole monitor, so they are kept for the next
// grab instead of being made anew each tick. Grabs that overlap each take a
// segment of their own; at most `maxIdle` wait between ticks.
class SharedMemoryPool : public std::enable_shared_from_this<SharedMemoryPool> {
public:
    static constexpr std::size_t maxIdle = 1;

    std::shared_ptr<SharedMemorySegment> take(const std::shared_ptr<XcbConnection> &connection,
                                              std::size_t size) {
        std::unique_ptr<SharedMemorySegment> segment;
        {
            std::lock_guard lock(m_mutex);
            auto it = std::find_if(m_idle.begin(), m_idle.end(), [&](const auto &idle) {
                return idle->connection() == connection && idle->size() >= size;
            });
            if (it != m_idle.end()) {
                segment = std::move(*it);
                m_idle.erase(it);
            }
            // Segments of an old connection or the wrong size are of no more use.
            std::erase_if(m_idle,
                          [&](const auto &idle) { return idle->connection() != connection; });
        }
        if (!segment)
            segment = SharedMemorySegment::create(connection, size);
        if (!segment)
            return nullptr;
        std::weak_ptr<SharedMemoryPool> pool = weak_from_this();
        return std::shared_ptr<SharedMemorySegment>(segment.release(),
                                                    [pool](SharedMemorySegment *returned) {
                                                        if (auto alive = pool.lock())
                                                            alive->giveBack(returned);
                                                        else
                                                            delete returned;
                                                    });
    }

private:
    void giveBack(SharedMemorySegment *returned) {
        std::unique_ptr<SharedMemorySegment> segment(returned);
        if (segment->connection()->hasError())
            return;
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < maxIdle)
            m_idle.push_back(std::move(segment));
    }

    // Guards m_idle. A leaf lock: segments are made and freed outside it.
    std::mutex m_mutex;
    std::vector<std::unique_ptr<SharedMemorySegment>> m_idle;
};

namespace {

bool hasSharedMemory(xcb_connection_t *connection) {
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_shm_id);
    return extension != nullptr && extension->present;
}

QString atomName(xcb_connection_t *connection, xcb_get_atom_name_cookie_t cookie) {
    XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection, cookie, nullptr));
    if (!reply)
        return {};
    return QString::fromUtf8(xcb_get_atom_name_name(reply.get()),
                             xcb_get_atom_name_name_length(reply.get()));
}

std::variant<std::vector<Display>, DisplayListError> listMonitors(const XcbConnection &connection) {
    xcb_connection_t *c = connection.get();
    const QRect screen(0, 0, connection.screen()->width_in_pixels,
                       connection.screen()->height_in_pixels);
    const std::vector<Display> wholeScreen{Display{QStringLiteral("screen"), screen}};

    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || !randr->present)
        return wholeScreen;
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 5))
        return wholeScreen;

    xcb_generic_error_t *rawError = nullptr;
    XcbReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        c, xcb_randr_get_monitors(c, connection.root(), 1), &rawError));
    XcbReply<xcb_generic_error_t> error(rawError);
    if (!monitors) {
        return DisplayListError{QStringLiteral("the X server refused the monitor list (X error %1)")
                                    .arg(error ? int(error->error_code) : -1)};
    }

    struct Listed {
        Display display;
        int rank; // 0 primary, 1 at the origin, 2 any other
        xcb_get_atom_name_cookie_t name;
    };
    std::vector<Listed> listed;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t *info = it.data;
        const QRect area = QRect(info->x, info->y, info->width, info->height).intersected(screen);
        if (area.isEmpty())
            continue;
        const int rank = info->primary ? 0 : (info->x == 0 && info->y == 0 ? 1 : 2);
        listed.push_back({Display{{}, area}, rank, xcb_get_atom_name(c, info->name)});
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed &a, const Listed &b) { return a.rank < b.rank; });
    std::vector<Display> displays;
    displays.reserve(listed.size());
    for (Listed &entry : listed) {
        entry.display.name = atomName(c, entry.name);
        displays.push_back(std::move(entry.display));
    }
    return displays;
}

struct ImageReplyInfo {
    std::uint8_t depth;
    xcb_visualid_t visual;
};

// Makes `pixels` readable by the encoder: formats it reads directly are left
// alone, deep colour is rewritten in place, 16-bit pixels into a new buffer.
std::optional<Frame> frameFrom(const XcbConnection &connection, const ImageReplyInfo &info,
                               const QRect &area, uchar *pixels, std::size_t availableBytes,
                               std::shared_ptr<void> owner) {
    const std::optional<XcbPixelFormat> format = xcbPixelFormat(
        xcb_get_setup(connection.get()), connection.screen(), info.depth, info.visual);
    if (!format)
        return std::nullopt;
    Frame frame;
    frame.width = area.width();
    frame.height = area.height();
    frame.strideBytes = format->strideBytes(area.width());
    if (std::size_t(frame.strideBytes) * std::size_t(frame.height) > availableBytes)
        return std::nullopt;
    if (const std::optional<PixelLayout> layout = format->directLayout()) {
        frame.layout = *layout;
        frame.pixels = pixels;
        frame.owner = std::move(owner);
        return frame;
    }
    frame.layout = PixelLayout::bgrx;
    if (format->bitsPerPixel == 32) {
        if (!format->convertToBgrx(pixels, frame.strideBytes, pixels, frame.strideBytes,
                                   frame.width, frame.height))
            return std::nullopt;
        frame.pixels = pixels;
        frame.owner = std::move(owner);
        return frame;
    }
    const int targetStride = frame.width * 4;
    std::shared_ptr<uchar[]> converted(new uchar[std::size_t(targetStride) * frame.height]);
    if (!format->convertToBgrx(pixels, frame.strideBytes, converted.get(), targetStride,
                               frame.width, frame.height))
        return std::nullopt;
    frame.strideBytes = targetStride;
    frame.pixels = converted.get();
    frame.owner = std::move(converted);
    return frame;
}

} // namespace

XcbCaptureSource::XcbCaptureSource(QByteArray displayName, SharedMemory sharedMemory,
                                   ChangeTracking changeTracking, WindowListing windowListing)
    : m_link(std::move(displayName))
    , m_sharedMemory(sharedMemory)
    , m_pool(std::make_shared<SharedMemoryPool>())
    , m_changeTracking(changeTracking)
    , m_windowListing(windowListing) {}

XcbCaptureSource::~XcbCaptureSource() = default;

std::variant<std::vector<Display>, DisplayListError> XcbCaptureSource::activeDisplays() {
    // A connection to a server that has since gone breaks on first use; the
    // second attempt then connects to whatever answers now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<XcbConnection> connection = m_link.connection();
        if (!connection)
            return std::vector<Display>{};
        auto displays = listMonitors(*connection);
        if (!connection->hasError())
            return displays;
    }
    return std::vector<Display>{};
}

std::optional<Failure> XcbCaptureSource::unreachable() {
    if (m_link.connection())
        return std::nullopt;
    const QString display = m_link.displayName();
    if (display.isEmpty())
        return Failure{QStringLiteral("There is no screen to capture: DISPLAY is not set. Run "
                                      "this inside your desktop session.")};
    return Failure{QStringLiteral("There is no screen to capture: Kestrova cannot connect to the "
                                  "display %1 (is its X server running?).")
                       .arg(display)};
}

std::optional<Frame> XcbCaptureSource::image(const Display &display) {
    std::shared_ptr<XcbConnection> connection = m_link.connection();
    if (!connection)
        return std::nullopt;
    const QRect screen(0, 0, connection->screen()->width_in_pixels,
                       connection->screen()->height_in_pixels);
    const QRect area = display.geometry.intersected(screen);
    if (area.isEmpty())
        return std::nullopt;

    // Taken before the pixels are read, so drawing during the grab counts
    // against the next one.
    std::uint64_t serial = 0;
    if (std::shared_ptr<XcbScreenChanges> changes = changesOn(connection, true))
        serial = changes->beginGrab(area);

    // Nothing may map, move, raise or take the focus between the window
    // list and the pixels: what gets masked is exactly what was drawn.
    std::unique_lock grabbing(m_grabMutex, std::defer_lock);
    std::optional<XcbServerGrab> held;
    std::optional<std::vector<VisibleWindow>> windows;
    if (m_windowListing == WindowListing::underGrab) {
        grabbing.lock();
        held.emplace(*connection);
        windows = XcbWindowList::read(*connection, area);
        if (!windows)
            return std::nullopt;
        m_vanished.note(*windows, area.topLeft(), VanishedWindows::Clock::now());
    }

    std::optional<Frame> frame;
    if (m_sharedMemory == SharedMemory::whenAvailable && hasSharedMemory(connection->get()) &&
        !sharedMemoryRefusedOn(connection)) {
        frame = imageThroughSharedMemory(connection, area);
        if (frame)
            m_lastTransfer = Transfer::sharedMemory;
        else if (connection->hasError())
            return std::nullopt;
    }
    if (!frame) {
        frame = imageThroughGetImage(connection, area);
        if (frame)
            m_lastTransfer = Transfer::getImage;
    }
    held.reset();
    if (frame) {
        frame->serial = serial;
        if (windows) {
            frame->windows = std::move(*windows);
            frame->windowsKnown = true;
        }
    }
    return frame;
}

std::optional<Frame> XcbCaptureSource::desktopImage(const std::vector<Display> &displays) {
    const Display desktop = desktoplayout::desktopOf(displays);
    std::optional<Frame> frame = image(desktop);
    if (frame) {
        // image() cut the area to the root window; the frame starts there.
        const QRect area = desktop.geometry.intersected(
            QRect(desktop.geometry.topLeft(), QSize(frame->width, frame->height)));
        desktoplayout::fillGaps(*frame, area, displays);
    }
    return frame;
}

bool XcbCaptureSource::unchangedSince(const Display &display, std::uint64_t serial) {
    std::shared_ptr<XcbConnection> connection = m_link.connection();
    if (!connection || serial == 0)
        return false;
    const std::shared_ptr<XcbScreenChanges> changes = changesOn(connection, false);
    if (!changes)
        return false;
    const QRect screen(0, 0, connection->screen()->width_in_pixels,
                       connection->screen()->height_in_pixels);
    return changes->unchangedSince(display.geometry.intersected(screen), serial);
}

std::shared_ptr<XcbScreenChanges>
XcbCaptureSource::changesOn(const std::shared_ptr<XcbConnection> &connection, bool start) {
    if (m_changeTracking == ChangeTracking::never)
        return nullptr;
    std::lock_guard lock(m_changesMutex);
    if (m_changes && m_changes->connection() == connection)
        return m_changes;
    // A tracker of an earlier connection answers for a server that is gone.
    m_changes.reset();
    if (!start || m_changesRefused.lock() == connection)
        return nullptr;
    m_changes = XcbScreenChanges::start(connection);
    if (!m_changes)
        m_changesRefused = connection;
    return m_changes;
}

bool XcbCaptureSource::sharedMemoryRefusedOn(const std::shared_ptr<XcbConnection> &connection) {
    std::lock_guard lock(m_refusedMutex);
    return m_sharedMemoryRefused.lock() == connection;
}

std::optional<Frame>
XcbCaptureSource::imageThroughSharedMemory(const std::shared_ptr<XcbConnection> &connection,
                                           const QRect &area) {
    // The largest a ZPixmap of this area can be: 32 bits per pixel, rows
    // padded to 32 bits.
    const std::size_t size = std::size_t(area.width()) * std::size_t(area.height()) * 4;
    std::shared_ptr<SharedMemorySegment> segment = m_pool->take(connection, size);
    if (!segment) {
        // A server on another machine cannot attach our memory; ask it once.
        std::lock_guard lock(m_refusedMutex);
        m_sharedMemoryRefused = connection;
        return std::nullopt;
    }
    xcb_connection_t *c = connection->get();
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection->root(), std::int16_t(area.x()), std::int16_t(area.y()),
                          std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0),
        nullptr));
    if (!reply || reply->size > segment->size())
        return std::nullopt;
    return frameFrom(*connection, {reply->depth, reply->visual}, area, segment->data(), reply->size,
                     segment);
}

std::optional<Frame>
XcbCaptureSource::imageThroughGetImage(const std::shared_ptr<XcbConnection> &connection,
                                       const QRect &area) {
    xcb_connection_t *c = connection->get();
    std::shared_ptr<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(),
                                          std::int16_t(area.x()), std::int16_t(area.y()),
                                          std::uint16_t(area.width()), std::uint16_t(area.height()),
                                          ~0u),
                            nullptr),
        XcbFreeDeleter());
    if (!reply)
        return std::nullopt;
    uchar *pixels = xcb_get_image_data(reply.get());
    const int length = xcb_get_image_data_length(reply.get());
    return frameFrom(*connection, {reply->depth, reply->visual}, area, pixels,
                     std::size_t(std::max(length, 0)), reply);
}

} // namespace kestrova
