#include "PipeWireStream.h"

#include "capture/portal/PipeWireFormat.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kestrova {

namespace {

// A linear DMA-BUF can be mapped and read like shared memory; tiled or
// compressed layouts would need the GPU, so only this modifier is offered.
constexpr std::int64_t linearModifier = 0;

// Thread loop lock, held for a scope.
class LoopLock {
public:
    explicit LoopLock(pw_thread_loop *loop)
        : m_loop(loop) {
        pw_thread_loop_lock(m_loop);
    }
    ~LoopLock() { pw_thread_loop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pw_thread_loop *m_loop;
};

// The formats offered: screens in every accepted 32-bit layout, in shared
// memory or, with `linearDmaBuf`, as linear DMA-BUFs. One picture per
// capture is all we need, so a low frame rate is preferred.
const spa_pod *buildVideoFormat(spa_pod_builder *builder, bool linearDmaBuf) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);

    const std::vector<std::uint32_t> &formats = acceptedVideoFormats();
    spa_pod_frame choice{};
    spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(builder, formats.front()); // the default
    for (std::uint32_t format : formats)
        spa_pod_builder_id(builder, format);
    spa_pod_builder_pop(builder, &choice);

    if (linearDmaBuf) {
        spa_pod_builder_prop(builder, SPA_FORMAT_VIDEO_modifier,
                             SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_builder_push_choice(builder, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(builder, linearModifier);
        spa_pod_builder_long(builder, linearModifier);
        spa_pod_builder_pop(builder, &choice);
    }

    const spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(16384, 16384);
    const spa_fraction defaultRate = SPA_FRACTION(5, 1);
    const spa_fraction minRate = SPA_FRACTION(0, 1);
    const spa_fraction maxRate = SPA_FRACTION(1000, 1);
    spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size,
                        SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
                        SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&minRate, &minRate, &maxRate),
                        SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate), 0);
    return static_cast<const spa_pod *>(spa_pod_builder_pop(builder, &object));
}

QString dataTypeName(std::uint32_t type) {
    switch (type) {
    case SPA_DATA_MemPtr:
        return QStringLiteral("MemPtr");
    case SPA_DATA_MemFd:
        return QStringLiteral("MemFd");
    case SPA_DATA_DmaBuf:
        return QStringLiteral("DmaBuf");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

enum class BufferContent {
    picture, // complete and readable: kept as the newest
    none,    // empty, as compositors send when only the pointer moved
    bad,     // marked corrupted or unreadable: the screen changed, but to what is unknown
};

BufferContent contentOf(const pw_buffer *buffer) {
    const spa_buffer *spaBuffer = buffer->buffer;
    if (spaBuffer == nullptr || spaBuffer->n_datas < 1)
        return BufferContent::bad;
    const auto *header = static_cast<const spa_meta_header *>(
        spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return BufferContent::bad;
    const spa_data &data = spaBuffer->datas[0];
    if (data.chunk == nullptr || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
        return BufferContent::bad;
    if (data.chunk->size == 0)
        return BufferContent::none;
    if (data.type == SPA_DATA_DmaBuf)
        return data.data != nullptr || data.fd >= 0 ? BufferContent::picture : BufferContent::bad;
    return data.data != nullptr ? BufferContent::picture : BufferContent::bad;
}

// A DMA-BUF that PipeWire did not map, mapped for one read.
class DmaBufMapping {
public:
    explicit DmaBufMapping(const spa_data &data)
        : m_fd(int(data.fd))
        , m_length(std::size_t(data.mapoffset) + data.maxsize) {
        void *mapped = ::mmap(nullptr, m_length, PROT_READ, MAP_SHARED, m_fd, 0);
        if (mapped == MAP_FAILED)
            return;
        m_mapped = static_cast<std::uint8_t *>(mapped);
        dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ::ioctl(m_fd, DMA_BUF_IOCTL_SYNC, &sync);
        m_start = m_mapped + data.mapoffset;
    }
    ~DmaBufMapping() {
        if (!m_mapped)
            return;
        dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
        ::ioctl(m_fd, DMA_BUF_IOCTL_SYNC, &sync);
        ::munmap(m_mapped, m_length);
    }
    DmaBufMapping(const DmaBufMapping &) = delete;
    DmaBufMapping &operator=(const DmaBufMapping &) = delete;
    const std::uint8_t *start() const { return m_start; }

private:
    int m_fd;
    std::size_t m_length;
    std::uint8_t *m_mapped = nullptr;
    const std::uint8_t *m_start = nullptr;
};

} // namespace

// The C callbacks; each runs on the loop thread with the loop's lock held.
struct PipeWireStream::Callbacks {
    static PipeWireStream *self(void *data) { return static_cast<PipeWireStream *>(data); }

    static void coreError(void *data, std::uint32_t id, int, int result, const char *message) {
        if (id != PW_ID_CORE)
            return;
        self(data)->reportLost(Failure{QStringLiteral("The connection to PipeWire was lost."),
                                       QString::fromUtf8(message ? message : "") +
                                           QStringLiteral(": ") +
                                           QString::fromLocal8Bit(std::strerror(-result))});
    }

    static void stateChanged(void *data, pw_stream_state old, pw_stream_state state,
                             const char *error) {
        // A paused stream is sent no pictures whatever the screen does.
        if (state != PW_STREAM_STATE_STREAMING)
            self(data)->m_newestSerial = 0;
        if (state == PW_STREAM_STATE_ERROR) {
            self(data)->reportLost(Failure{QStringLiteral("The PipeWire screen stream failed."),
                                           QString::fromUtf8(error ? error : "")});
        } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
            self(data)->reportLost(
                Failure{QStringLiteral("The PipeWire screen stream was disconnected.")});
        }
    }

    static void paramChanged(void *data, std::uint32_t id, const spa_pod *param) {
        PipeWireStream *stream = self(data);
        if (id != SPA_PARAM_Format)
            return;
        stream->m_newestSerial = 0; // pictures in the new format are yet to come
        if (param == nullptr)
            return;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        spa_video_info_raw info{};
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
            mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
            spa_format_video_raw_parse(param, &info) < 0 || !pixelLayoutFor(info.format)) {
            pw_stream_set_error(stream->m_stream, -EINVAL, "unsupported video format");
            return;
        }
        stream->m_videoFormat = info.format;
        stream->m_size = QSize(int(info.size.width), int(info.size.height));
        stream->m_dmaBuf = (info.flags & SPA_VIDEO_FLAG_MODIFIER) != 0;
        stream->m_statistics.videoFormat = info.format;
        stream->m_statistics.dmaBuf = stream->m_dmaBuf;

        const int dataTypes = stream->m_dmaBuf ? (1 << SPA_DATA_DmaBuf)
                                               : ((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod *params[3];
        // Enough buffers that the compositor keeps drawing while the newest
        // one is held back for the next capture.
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
            SPA_POD_Int(int(sizeof(spa_meta_region)))));
        pw_stream_update_params(stream->m_stream, params, 3);
    }

    static void addBuffer(void *data, pw_buffer *buffer) {
        PipeWireStream *stream = self(data);
        stream->m_buffers[buffer] = stream->m_nextSerial++;
    }

    static void removeBuffer(void *data, pw_buffer *buffer) {
        PipeWireStream *stream = self(data);
        stream->m_buffers.erase(buffer);
        {
            // Its memory goes away on return: a capture still reading it
            // finishes first (an encode, at most a fraction of a second).
            std::unique_lock lock(stream->m_holdMutex);
            stream->m_holdReleased.wait(lock, [&] { return !stream->m_holds.contains(buffer); });
            stream->m_returnWhenReleased.erase(buffer);
        }
        if (stream->m_newest != buffer)
            return;
        stream->m_newest = nullptr;
        stream->m_newestSerial = 0;
        std::lock_guard lock(stream->m_waitMutex);
        stream->m_hasFrame = false;
    }

    // Keeps the newest complete buffer and hands every other one back.
    static void process(void *data) {
        PipeWireStream *stream = self(data);
        pw_buffer *newest = nullptr;
        bool badSinceNewest = false;
        while (pw_buffer *buffer = pw_stream_dequeue_buffer(stream->m_stream)) {
            const BufferContent content = contentOf(buffer);
            if (content != BufferContent::picture) {
                ++stream->m_statistics.framesSkipped;
                badSinceNewest = badSinceNewest || content == BufferContent::bad;
                pw_stream_queue_buffer(stream->m_stream, buffer);
                continue;
            }
            if (newest)
                pw_stream_queue_buffer(stream->m_stream, newest);
            newest = buffer;
            badSinceNewest = false;
        }
        // The kept picture is still the last one we can read, but no
        // longer certainly what the screen shows.
        if (badSinceNewest)
            stream->m_newestSerial = 0;
        if (!newest)
            return;
        if (stream->m_newest)
            stream->returnBuffer(stream->m_newest);
        stream->m_newest = newest;
        stream->m_newestSerial = badSinceNewest ? 0 : nextFrameSerial();
        ++stream->m_statistics.framesReceived;
        stream->m_statistics.bufferType = dataTypeName(newest->buffer->datas[0].type);
        {
            std::lock_guard lock(stream->m_waitMutex);
            stream->m_hasFrame = true;
        }
        stream->m_waitChanged.notify_all();
    }
};

PipeWireStream::PipeWireStream() = default;

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(int fd, std::uint32_t nodeId,
                                                                Lost lost) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    static const pw_core_events coreEvents = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = &Callbacks::coreError;
        return events;
    }();
    static const pw_stream_events streamEvents = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &Callbacks::stateChanged;
        events.param_changed = &Callbacks::paramChanged;
        events.add_buffer = &Callbacks::addBuffer;
        events.remove_buffer = &Callbacks::removeBuffer;
        events.process = &Callbacks::process;
        return events;
    }();

    std::unique_ptr<PipeWireStream> stream(new PipeWireStream);
    stream->m_lost = std::move(lost);
    stream->m_loop = pw_thread_loop_new("kestrova-pipewire", nullptr);
    if (stream->m_loop)
        stream->m_context = pw_context_new(pw_thread_loop_get_loop(stream->m_loop), nullptr, 0);
    if (!stream->m_context || pw_thread_loop_start(stream->m_loop) < 0) {
        ::close(fd);
        return Failure{QStringLiteral("PipeWire could not be started in this process."),
                       QString::fromLocal8Bit(std::strerror(errno))};
    }

    LoopLock lock(stream->m_loop);
    // The core owns the descriptor from here on, whether it connects or not.
    stream->m_core = pw_context_connect_fd(stream->m_context, fd, nullptr, 0);
    if (!stream->m_core)
        return Failure{QStringLiteral("PipeWire refused the screen stream."),
                       QString::fromLocal8Bit(std::strerror(errno))};
    stream->m_coreListener = std::make_unique<spa_hook>();
    pw_core_add_listener(stream->m_core, stream->m_coreListener.get(), &coreEvents, stream.get());

    stream->m_stream =
        pw_stream_new(stream->m_core, "Kestrova screen capture",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream->m_stream)
        return Failure{QStringLiteral("PipeWire refused the screen stream."),
                       QString::fromLocal8Bit(std::strerror(errno))};
    stream->m_streamListener = std::make_unique<spa_hook>();
    pw_stream_add_listener(stream->m_stream, stream->m_streamListener.get(), &streamEvents,
                           stream.get());

    std::uint8_t storage[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod *formats[2] = {buildVideoFormat(&builder, false),
                                 buildVideoFormat(&builder, true)};
    const int connected =
        pw_stream_connect(stream->m_stream, PW_DIRECTION_INPUT, nodeId,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_DONT_RECONNECT),
                          formats, 2);
    if (connected < 0)
        return Failure{QStringLiteral("PipeWire refused the screen stream."),
                       QString::fromLocal8Bit(std::strerror(-connected))};
    return stream;
}

PipeWireStream::~PipeWireStream() {
    if (m_loop) {
        {
            LoopLock lock(m_loop);
            m_newest = nullptr;
            if (m_stream) {
                spa_hook_remove(m_streamListener.get());
                pw_stream_destroy(m_stream);
            }
            if (m_core) {
                spa_hook_remove(m_coreListener.get());
                pw_core_disconnect(m_core);
            }
        }
        pw_thread_loop_stop(m_loop);
        if (m_context)
            pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
    }
}

void PipeWireStream::reportLost(const Failure &reason) {
    {
        std::lock_guard lock(m_waitMutex);
        m_ended = true;
    }
    m_waitChanged.notify_all();
    if (!m_lostReported.exchange(true) && m_lost)
        m_lost(reason);
}

std::optional<QSize> PipeWireStream::waitForFrame(int timeoutMs) {
    {
        std::unique_lock lock(m_waitMutex);
        m_waitChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return m_hasFrame || m_ended; });
        if (!m_hasFrame || m_ended)
            return std::nullopt;
    }
    LoopLock lock(m_loop);
    if (!m_newest)
        return std::nullopt;
    return m_size;
}

// What a frame read in place owns: its buffer, kept from the compositor,
// and the stream, kept alive, until the frame goes away.
struct PipeWireStream::Hold {
    Hold(std::shared_ptr<PipeWireStream> stream, pw_buffer *buffer, std::uint64_t serial)
        : stream(std::move(stream))
        , buffer(buffer)
        , serial(serial) {}
    ~Hold() { stream->releaseHold(buffer, serial); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    std::shared_ptr<PipeWireStream> stream;
    pw_buffer *buffer;
    std::uint64_t serial;
};

void PipeWireStream::returnBuffer(pw_buffer *buffer) {
    {
        std::lock_guard lock(m_holdMutex);
        if (m_holds.contains(buffer)) {
            m_returnWhenReleased.insert(buffer);
            return;
        }
    }
    pw_stream_queue_buffer(m_stream, buffer);
}

void PipeWireStream::releaseHold(pw_buffer *buffer, std::uint64_t serial) {
    bool giveBack = false;
    {
        std::lock_guard lock(m_holdMutex);
        auto held = m_holds.find(buffer);
        if (held == m_holds.end() || --held->second > 0)
            return;
        m_holds.erase(held);
        giveBack = m_returnWhenReleased.erase(buffer) > 0;
    }
    m_holdReleased.notify_all();
    if (!giveBack)
        return;
    // Taken only now: PipeWire may be removing buffers under this lock,
    // waiting for the hold just released. The buffer may be gone since.
    LoopLock lock(m_loop);
    auto known = m_buffers.find(buffer);
    if (known != m_buffers.end() && known->second == serial && m_stream)
        pw_stream_queue_buffer(m_stream, buffer);
}

std::optional<Frame> PipeWireStream::newestFrame() {
    LoopLock lock(m_loop);
    if (!m_newest)
        return std::nullopt;
    const std::optional<PixelLayout> layout = pixelLayoutFor(m_videoFormat);
    if (!layout)
        return std::nullopt;
    const spa_buffer *buffer = m_newest->buffer;
    const spa_data &data = buffer->datas[0];
    const auto withSerial = [serial = m_newestSerial](std::optional<Frame> frame) {
        if (frame)
            frame->serial = serial;
        return frame;
    };

    BufferGeometry geometry;
    geometry.offset = data.chunk->offset;
    geometry.available = data.maxsize;
    geometry.width = m_size.width();
    geometry.height = m_size.height();
    geometry.strideBytes = data.chunk->stride;
    if (const auto *crop = static_cast<const spa_meta_region *>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
        geometry.crop = QRect(crop->region.position.x, crop->region.position.y,
                              int(crop->region.size.width), int(crop->region.size.height));
    }

    // Held back, a buffer is one the compositor cannot draw the next screen
    // in; with fewer than this many, it could be left with none and drop a
    // change, so the picture is copied instead.
    constexpr std::size_t buffersToReadInPlace = 4;
    if (data.data != nullptr && data.type != SPA_DATA_DmaBuf &&
        m_buffers.size() >= buffersToReadInPlace) {
        if (std::shared_ptr<PipeWireStream> self = weak_from_this().lock()) {
            auto known = m_buffers.find(m_newest);
            {
                std::lock_guard holdLock(m_holdMutex);
                ++m_holds[m_newest];
            }
            auto hold = std::make_shared<Hold>(std::move(self), m_newest,
                                               known == m_buffers.end() ? 0 : known->second);
            return withSerial(viewPicture(static_cast<const std::uint8_t *>(data.data), geometry,
                                          *layout, std::move(hold)));
        }
    }
    ++m_statistics.framesCopied;
    if (data.data != nullptr)
        return withSerial(
            copyPicture(static_cast<const std::uint8_t *>(data.data), geometry, *layout));
    if (data.type != SPA_DATA_DmaBuf)
        return std::nullopt;
    DmaBufMapping mapping(data);
    return withSerial(copyPicture(mapping.start(), geometry, *layout));
}

bool PipeWireStream::unchangedSince(const QSize &size, std::uint64_t serial) const {
    LoopLock lock(m_loop);
    if (serial == 0 || serial != m_newestSerial || m_newest == nullptr || size != m_size)
        return false;
    std::lock_guard waitLock(m_waitMutex);
    return !m_ended;
}

PipeWireStream::Statistics PipeWireStream::statistics() const {
    LoopLock lock(m_loop);
    return m_statistics;
}

} // namespace kestrova
