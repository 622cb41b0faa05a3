// A stand-in for the desktop's ScreenCast portal, for tests and benchmarks.
// It owns org.freedesktop.portal.Desktop on the session bus it is started on,
// answers the ScreenCast handshake with the handle-token rules of the real
// portal, and publishes a PipeWire video node with a known picture
// (TestPicture.h). What it does is chosen on its command line: how the
// "dialog" answers, whether restore tokens are honoured, the pixel format,
// stride, crop and buffer memory. SIGUSR1 closes every session, as the
// desktop's "stop sharing" control does. It reports what happened on
// standard output, one line per event ("ready", "dialog", "token-issued T",
// "restore-token-received T", "session-closed", ...). With --publish it only
// publishes the screen, for other PipeWire clients to read (benchmarks).
//
// Lines on standard input change every shared screen at once, as the user
// would: "draw N" publishes moving picture N (TestPicture.h), "corrupt" a
// buffer marked corrupted, "pointer" an empty buffer (only the pointer
// moved), "resize WxH" offers only that size from then on. Each answers
// "sent ..." once done, or "no-buffer" when every buffer was taken.
#include "TestPicture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QHash>
#include <QRect>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using kestrova::test::testPictureAt;
using kestrova::test::writePixel;

struct PortalSize {
    int width = 0;
    int height = 0;
};
Q_DECLARE_METATYPE(PortalSize)
QDBusArgument &operator<<(QDBusArgument &argument, const PortalSize &size) {
    argument.beginStructure();
    argument << size.width << size.height;
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalSize &size) {
    argument.beginStructure();
    argument >> size.width >> size.height;
    argument.endStructure();
    return argument;
}

struct PortalStream {
    uint node = 0;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalStream)
QDBusArgument &operator<<(QDBusArgument &argument, const PortalStream &stream) {
    argument.beginStructure();
    argument << stream.node << stream.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument &operator>>(const QDBusArgument &argument, PortalStream &stream) {
    argument.beginStructure();
    argument >> stream.node >> stream.properties;
    argument.endStructure();
    return argument;
}
using PortalStreams = QList<PortalStream>;
Q_DECLARE_METATYPE(PortalStreams)

namespace {

void say(const QString &line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

struct Options {
    uint answer = 0;             // the dialog's Response code: 0 grant, 1 refuse, 2 dismissed
    bool answerAtSelect = false; // the dialog belongs to SelectSources, not to Start
    bool answerAtCreate = false; // CreateSession itself answers (a portal failing to start)
    bool honourTokens = true;
    bool issueTokens = true; // "--tokens none": Start never gives one (a portal without them)
    bool screenCast = true;
    uint version = 4;
    std::string format = "BGRx";
    int width = 320;
    int height = 240;
    int padding = 0; // bytes after each row
    QRect crop;
    bool memPtr = false;
    int fps = 10;
    bool animate = false;
    bool still = false; // one frame, then nothing until the screen "changes"
    // After a few good frames, only corrupted or empty buffers. A few: a
    // reader that is late for one cycle sees only the next buffer.
    bool corrupt = false;
    int answerAfterMs = 0; // how long the granting dialog stays open
    // Monitors shared when the request allows several, side by side, each
    // of the size above: one picture continued across them.
    int monitors = 1;
};

constexpr int goodFramesBeforeCorruption = 5;

uint32_t spaFormat(const std::string &name) {
    if (name == "BGRA")
        return SPA_VIDEO_FORMAT_BGRA;
    if (name == "RGBx")
        return SPA_VIDEO_FORMAT_RGBx;
    if (name == "RGBA")
        return SPA_VIDEO_FORMAT_RGBA;
    if (name == "xRGB")
        return SPA_VIDEO_FORMAT_xRGB;
    if (name == "xBGR")
        return SPA_VIDEO_FORMAT_xBGR;
    return SPA_VIDEO_FORMAT_BGRx;
}

// The published screen: a PipeWire output stream that drives itself from a
// timer on its own thread loop.
class Screen {
public:
    // `index`: which monitor, from the left; its picture is the part of one
    // wide picture that falls on it.
    explicit Screen(const Options &options, int index = 0)
        : m_options(options)
        , m_stride(options.width * 4 + options.padding)
        , m_xOffset(index * options.width) {
        m_loop = pw_thread_loop_new("standin-screen", nullptr);
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
        pw_thread_loop_start(m_loop);
        pw_thread_loop_lock(m_loop);
        m_core = pw_context_connect(m_context, nullptr, 0);
        if (!m_core) {
            pw_thread_loop_unlock(m_loop);
            return;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &Screen::onState;
            e.param_changed = &Screen::onParam;
            e.add_buffer = &Screen::onAddBuffer;
            e.remove_buffer = &Screen::onRemoveBuffer;
            return e;
        }();
        m_stream = pw_stream_new(m_core, "standin-screen",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                   PW_KEY_NODE_NAME, "standin-screen", nullptr));
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        m_timer = pw_loop_add_timer(pw_thread_loop_get_loop(m_loop), &Screen::onTimer, this);

        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_rectangle size = SPA_RECTANGLE(uint32_t(options.width), uint32_t(options.height));
        const spa_fraction rate = SPA_FRACTION(uint32_t(std::max(1, options.fps)), 1);
        const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(spaFormat(options.format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        const auto flags =
            options.memPtr ? PW_STREAM_FLAG_DRIVER
                           : pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
        pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(flags | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        // The node id is known once the server has created the node.
        while (m_nodeId == SPA_ID_INVALID && !m_failed)
            pw_thread_loop_wait(m_loop);
        pw_thread_loop_unlock(m_loop);
    }

    ~Screen() {
        pw_thread_loop_lock(m_loop);
        if (m_stream) {
            spa_hook_remove(&m_listener);
            pw_stream_destroy(m_stream);
        }
        if (m_core)
            pw_core_disconnect(m_core);
        pw_thread_loop_unlock(m_loop);
        pw_thread_loop_stop(m_loop);
        pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
    }

    // The stream's state changes on the loop's thread, under the loop's lock,
    // for as long as the screen lives.
    uint32_t nodeId() const {
        pw_thread_loop_lock(m_loop);
        const uint32_t id = m_failed ? SPA_ID_INVALID : m_nodeId;
        pw_thread_loop_unlock(m_loop);
        return id;
    }

private:
    static void onState(void *data, pw_stream_state, pw_stream_state state, const char *error) {
        auto *self = static_cast<Screen *>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            if (error)
                say(QStringLiteral("stream-error %1").arg(QString::fromUtf8(error)));
            self->m_failed = self->m_nodeId == SPA_ID_INVALID;
        }
        if (self->m_nodeId == SPA_ID_INVALID &&
            pw_stream_get_node_id(self->m_stream) != SPA_ID_INVALID)
            self->m_nodeId = pw_stream_get_node_id(self->m_stream);
        pw_thread_loop_signal(self->m_loop, false);
        if (state == PW_STREAM_STATE_STREAMING) {
            say(QStringLiteral("streaming"));
            timespec first{0, 1};
            timespec interval{0, long(1000000000L / std::max(1, self->m_options.fps))};
            pw_loop_update_timer(pw_thread_loop_get_loop(self->m_loop), self->m_timer, &first,
                                 self->m_options.still ? nullptr : &interval, false);
        } else if (state == PW_STREAM_STATE_PAUSED) {
            pw_loop_update_timer(pw_thread_loop_get_loop(self->m_loop), self->m_timer, nullptr,
                                 nullptr, false);
        }
    }

    static void onParam(void *data, uint32_t id, const spa_pod *param) {
        auto *self = static_cast<Screen *>(data);
        if (id != SPA_PARAM_Format || param == nullptr)
            return;
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const int size = self->m_stride * self->m_options.height;
        const int dataType =
            self->m_options.memPtr ? (1 << SPA_DATA_MemPtr) : (1 << SPA_DATA_MemFd);
        const spa_pod *params[3] = {
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(self->m_stride), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int(dataType))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                SPA_POD_Int(int(sizeof(spa_meta_header))))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
                SPA_POD_Int(int(sizeof(spa_meta_region))))),
        };
        pw_stream_update_params(self->m_stream, params, 3);
    }

    static void onAddBuffer(void *data, pw_buffer *buffer) {
        auto *self = static_cast<Screen *>(data);
        if (self->m_options.memPtr)
            return;
        spa_data &d = buffer->buffer->datas[0];
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = memfd_create("standin-screen", MFD_CLOEXEC);
        d.mapoffset = 0;
        d.maxsize = uint32_t(self->m_stride * self->m_options.height);
        if (d.fd < 0 || ftruncate(int(d.fd), d.maxsize) < 0)
            return;
        d.data = mmap(nullptr, d.maxsize, PROT_READ | PROT_WRITE, MAP_SHARED, int(d.fd), 0);
    }

    static void onRemoveBuffer(void *data, pw_buffer *buffer) {
        auto *self = static_cast<Screen *>(data);
        if (self->m_options.memPtr)
            return;
        spa_data &d = buffer->buffer->datas[0];
        munmap(d.data, d.maxsize);
        close(int(d.fd));
    }

public:
    enum class Content { picture, corrupted, empty };

    // Sends one buffer now, from any thread.
    bool send(int frame, Content content) {
        pw_thread_loop_lock(m_loop);
        const bool sent = m_stream != nullptr && sendLocked(frame, content);
        pw_thread_loop_unlock(m_loop);
        return sent;
    }

    // Offers only `width`x`height` from now on, as when the monitor's mode
    // changes: the reader renegotiates.
    void resize(int width, int height) {
        pw_thread_loop_lock(m_loop);
        m_options.width = width;
        m_options.height = height;
        m_stride = width * 4 + m_options.padding;
        m_pictures.clear();
        uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_rectangle size = SPA_RECTANGLE(uint32_t(width), uint32_t(height));
        const spa_fraction rate = SPA_FRACTION(uint32_t(std::max(1, m_options.fps)), 1);
        const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(spaFormat(m_options.format)), SPA_FORMAT_VIDEO_size,
            SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
        pw_stream_update_params(m_stream, params, 1);
        pw_thread_loop_unlock(m_loop);
    }

private:
    static void onTimer(void *data, uint64_t) {
        auto *self = static_cast<Screen *>(data);
        const Options &o = self->m_options;
        const bool bad = o.corrupt && self->m_sent >= goodFramesBeforeCorruption;
        // A moving picture cycles through a few frames: drawing a new one
        // for every frame would cost more than the capture being measured.
        const int frame = bad ? 5 : (o.animate ? self->m_sent % 4 : 0);
        // Every other bad buffer is empty, as when only the pointer moved.
        const Content content = !bad                    ? Content::picture
                                : self->m_sent % 2 == 1 ? Content::corrupted
                                                        : Content::empty;
        self->sendLocked(frame, content);
    }

    bool sendLocked(int frame, Content content) {
        pw_buffer *buffer = pw_stream_dequeue_buffer(m_stream);
        if (!buffer)
            return false;
        spa_buffer *b = buffer->buffer;
        auto *pixels = static_cast<uint8_t *>(b->datas[0].data);
        if (!pixels) {
            pw_stream_queue_buffer(m_stream, buffer);
            return false;
        }
        Screen *self = this;
        const Options &o = m_options;
        const std::vector<uint8_t> &picture = self->picture(frame);
        std::memcpy(pixels, picture.data(),
                    std::min<std::size_t>(picture.size(), b->datas[0].maxsize));
        if (auto *header = static_cast<spa_meta_header *>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = content == Content::corrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
            header->seq = uint64_t(self->m_sent);
            // Readers that pace themselves by time (GStreamer's videorate)
            // need real presentation times, as compositors give them.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            header->pts = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
        }
        if (auto *region = static_cast<spa_meta_region *>(
                spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            if (o.crop.isEmpty())
                region->region = SPA_REGION(0, 0, 0, 0);
            else
                region->region = SPA_REGION(o.crop.x(), o.crop.y(), uint32_t(o.crop.width()),
                                            uint32_t(o.crop.height()));
        }
        spa_chunk *chunk = b->datas[0].chunk;
        chunk->offset = 0;
        chunk->stride = self->m_stride;
        chunk->size = content == Content::empty ? 0 : uint32_t(self->m_stride * o.height);
        chunk->flags = 0;
        pw_stream_queue_buffer(self->m_stream, buffer);
        if (self->m_sent == 0)
            say(QStringLiteral("first-frame"));
        ++self->m_sent;
        return true;
    }

    // The buffer contents of picture `frame`, drawn once. Everything outside
    // the picture, the padding included, is magenta: a capture that shows it
    // read the wrong bytes.
    const std::vector<uint8_t> &picture(int frame) {
        std::vector<uint8_t> &drawn = m_pictures[frame];
        if (!drawn.empty())
            return drawn;
        const Options &o = m_options;
        const QRect crop = o.crop.isEmpty() ? QRect(0, 0, o.width, o.height) : o.crop;
        drawn.resize(std::size_t(m_stride) * o.height);
        for (int y = 0; y < o.height; ++y) {
            uint8_t *row = drawn.data() + std::size_t(y) * m_stride;
            for (int x = 0; x < m_stride / 4; ++x)
                writePixel(row + x * 4, o.format,
                           crop.contains(x, y) && x < o.width
                               ? testPictureAt(x + m_xOffset, y, frame)
                               : kestrova::test::PictureRgb{255, 0, 255});
        }
        return drawn;
    }

    Options m_options;
    int m_stride;
    int m_xOffset;
    std::map<int, std::vector<uint8_t>> m_pictures;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    spa_source *m_timer = nullptr;
    uint32_t m_nodeId = SPA_ID_INVALID;
    bool m_failed = false;
    int m_sent = 0;
};

QString senderPart(const QString &sender) {
    QString part = sender.mid(sender.startsWith(u':') ? 1 : 0);
    part.replace(u'.', u'_');
    return part;
}

class Portal : public QDBusVirtualObject {
public:
    explicit Portal(Options options)
        : m_options(std::move(options)) {}

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        m_bus = connection;
        const QString interface = message.interface();
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (interface == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (!m_options.screenCast ||
                args.value(0).toString() != QLatin1String("org.freedesktop.portal.ScreenCast")) {
                connection.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                    QStringLiteral("No such interface")));
                return true;
            }
            const QVariantMap properties{{QStringLiteral("version"), m_options.version},
                                         {QStringLiteral("AvailableSourceTypes"), uint(3)},
                                         {QStringLiteral("AvailableCursorModes"), uint(3)}};
            if (member == QLatin1String("GetAll"))
                connection.send(message.createReply(properties));
            else
                connection.send(message.createReply(
                    QVariant::fromValue(QDBusVariant(properties.value(args.value(1).toString())))));
            return true;
        }
        if (interface == QLatin1String("org.freedesktop.portal.ScreenCast") && m_options.screenCast)
            return screenCast(message, connection);
        if (interface == QLatin1String("org.freedesktop.portal.Session") &&
            member == QLatin1String("Close")) {
            if (m_sessions.remove(message.path())) {
                m_screens.remove(message.path());
                say(QStringLiteral("session-closed-by-client"));
            }
            connection.send(message.createReply());
            return true;
        }
        if (interface == QLatin1String("org.freedesktop.portal.Request") &&
            member == QLatin1String("Close")) {
            say(QStringLiteral("request-closed-by-client"));
            connection.send(message.createReply());
            return true;
        }
        connection.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                     QStringLiteral("Unknown method ") + member));
        return true;
    }

    QList<std::shared_ptr<Screen>> screens() const {
        QList<std::shared_ptr<Screen>> all;
        for (const auto &shared : m_screens)
            all += shared;
        return all;
    }

    // As the desktop's "stop sharing" control: every session ends.
    void closeAllSessions() {
        for (const QString &path : m_sessions) {
            m_screens.remove(path);
            m_bus.send(QDBusMessage::createSignal(path,
                                                  QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Closed"))
                       << QVariantMap{});
        }
        m_sessions.clear();
        say(QStringLiteral("session-closed"));
    }

private:
    // Answers through the Request object named by the caller's handle
    // token. The Response goes out before the method's reply, as a busy
    // portal may do: a caller that subscribes late misses it.
    void respond(const QDBusMessage &message, const QDBusConnection &connection,
                 const QVariantMap &options, uint response, const QVariantMap &results) {
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        if (token.isEmpty())
            say(QStringLiteral("missing-handle-token"));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") +
                             senderPart(message.service()) + u'/' +
                             (token.isEmpty() ? QStringLiteral("t%1").arg(++m_counter) : token);
        connection.send(QDBusMessage::createSignal(path,
                                                   QStringLiteral("org.freedesktop.portal.Request"),
                                                   QStringLiteral("Response"))
                        << response << results);
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    }

    bool screenCast(const QDBusMessage &message, const QDBusConnection &connection) {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
            const QString session =
                QStringLiteral("/org/freedesktop/portal/desktop/session/") +
                senderPart(message.service()) + u'/' +
                options.value(QStringLiteral("session_handle_token")).toString();
            say(QStringLiteral("create-session"));
            if (m_options.answerAtCreate && m_options.answer != 0) {
                say(QStringLiteral("answered %1").arg(m_options.answer));
                respond(message, connection, options, m_options.answer, {});
                return true;
            }
            m_sessions.insert(session);
            respond(message, connection, options, 0, {{QStringLiteral("session_handle"), session}});
            return true;
        }
        const QString session = qvariant_cast<QDBusObjectPath>(args.value(0)).path();
        if (!m_sessions.contains(session)) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                         QStringLiteral("Invalid session")));
            return true;
        }
        if (member == QLatin1String("SelectSources")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(1));
            m_selected[session] = options;
            say(QStringLiteral("select-sources types=%1 multiple=%2 cursor=%3 persist=%4")
                    .arg(options.value(QStringLiteral("types")).toUInt())
                    .arg(options.value(QStringLiteral("multiple")).toBool())
                    .arg(options.value(QStringLiteral("cursor_mode")).toUInt())
                    .arg(options.value(QStringLiteral("persist_mode")).toUInt()));
            const QString token = options.value(QStringLiteral("restore_token")).toString();
            if (!token.isEmpty())
                say(QStringLiteral("restore-token-received ") + token);
            // Some desktops show their chooser while sources are selected.
            if (m_options.answerAtSelect && m_options.answer != 0) {
                say(QStringLiteral("dialog"));
                say(QStringLiteral("answered %1").arg(m_options.answer));
                respond(message, connection, options, m_options.answer, {});
                return true;
            }
            respond(message, connection, options, 0, {});
            return true;
        }
        if (member == QLatin1String("Start")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(2));
            const QVariantMap selected = m_selected.value(session);
            const QString token = selected.value(QStringLiteral("restore_token")).toString();
            // A token is good for one session.
            const bool restored = m_options.honourTokens && m_tokens.remove(token);
            if (!restored) {
                say(QStringLiteral("dialog"));
                if (m_options.answer != 0) {
                    say(QStringLiteral("answered %1").arg(m_options.answer));
                    respond(message, connection, options, m_options.answer, {});
                    return true;
                }
                if (m_options.answerAfterMs > 0) {
                    // A person taking their time over the dialog.
                    QTimer::singleShot(m_options.answerAfterMs, this,
                                       [this, message, connection, options, session, selected] {
                                           if (m_sessions.contains(session))
                                               share(message, connection, options, session,
                                                     selected);
                                       });
                    return true;
                }
            }
            share(message, connection, options, session, selected);
            return true;
        }
        return screenCastRemote(message, connection, member, args, session);
    }

    void share(const QDBusMessage &message, const QDBusConnection &connection,
               const QVariantMap &options, const QString &session, const QVariantMap &selected) {
        {
            const int count =
                selected.value(QStringLiteral("multiple")).toBool() ? m_options.monitors : 1;
            QList<std::shared_ptr<Screen>> shared;
            PortalStreams streams;
            for (int index = 0; index < count; ++index) {
                auto screen = std::make_shared<Screen>(m_options, index);
                if (screen->nodeId() == SPA_ID_INVALID) {
                    say(QStringLiteral("no-pipewire"));
                    respond(message, connection, options, 2, {});
                    return;
                }
                shared.append(screen);
                QVariantMap properties{
                    {QStringLiteral("source_type"), uint(1)},
                    {QStringLiteral("size"),
                     QVariant::fromValue(PortalSize{m_options.width, m_options.height})}};
                if (count > 1)
                    properties.insert(QStringLiteral("position"),
                                      QVariant::fromValue(PortalSize{index * m_options.width, 0}));
                streams.append(PortalStream{screen->nodeId(), properties});
            }
            const std::shared_ptr<Screen> screen = shared.front();
            m_screens[session] = shared;
            QVariantMap results;
            results.insert(QStringLiteral("streams"), QVariant::fromValue(streams));
            if (m_options.issueTokens &&
                selected.value(QStringLiteral("persist_mode")).toUInt() == 2) {
                const QString issued = QStringLiteral("standin-token-%1").arg(++m_counter);
                m_tokens.insert(issued);
                results.insert(QStringLiteral("restore_token"), issued);
                say(QStringLiteral("token-issued ") + issued);
            }
            say(QStringLiteral("started node=%1").arg(screen->nodeId()));
            respond(message, connection, options, 0, results);
        }
    }

    bool screenCastRemote(const QDBusMessage &message, const QDBusConnection &connection,
                          const QString &member, const QList<QVariant> &args,
                          const QString &session) {
        if (member == QLatin1String("OpenPipeWireRemote")) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray socketPath = qgetenv("XDG_RUNTIME_DIR") + "/pipewire-0";
            std::strncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                ::close(fd);
                connection.send(
                    message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                                             QStringLiteral("PipeWire is not running")));
                return true;
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
            ::close(fd);
            return true;
        }
        connection.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                     QStringLiteral("Unknown method ") + member));
        return true;
    }

    Options m_options;
    QDBusConnection m_bus = QDBusConnection::sessionBus();
    QSet<QString> m_sessions;
    QHash<QString, QVariantMap> m_selected;
    QHash<QString, QList<std::shared_ptr<Screen>>> m_screens;
    QSet<QString> m_tokens;
    int m_counter = 0;
};

// Carries out one line of standard input on `screens`.
void obey(const QString &line, const QList<std::shared_ptr<Screen>> &screens) {
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    for (const std::shared_ptr<Screen> &screen : screens) {
        bool sent = true;
        if (verb == QLatin1String("draw"))
            sent = screen->send(words.value(1).toInt(), Screen::Content::picture);
        else if (verb == QLatin1String("corrupt"))
            sent = screen->send(0, Screen::Content::corrupted);
        else if (verb == QLatin1String("pointer"))
            sent = screen->send(0, Screen::Content::empty);
        else if (verb == QLatin1String("resize"))
            screen->resize(words.value(1).section(u'x', 0, 0).toInt(),
                           words.value(1).section(u'x', 1, 1).toInt());
        else
            say(QStringLiteral("unknown-command ") + line);
        if (!sent)
            say(QStringLiteral("no-buffer"));
    }
    say(QStringLiteral("sent ") + line);
}

// Reads commands from standard input for as long as it is open.
class Commands {
public:
    explicit Commands(std::function<QList<std::shared_ptr<Screen>>()> screens)
        : m_screens(std::move(screens))
        , m_notifier(STDIN_FILENO, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { read(); });
    }

private:
    void read() {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (got <= 0) {
            m_notifier.setEnabled(false);
            return;
        }
        m_pending.append(chunk, int(got));
        qsizetype end = 0;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
            m_pending.remove(0, end + 1);
            if (!line.isEmpty())
                obey(line, m_screens());
        }
    }

    std::function<QList<std::shared_ptr<Screen>>()> m_screens;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

int closePipe[2] = {-1, -1};
void onCloseSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(closePipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv) {
    // Goes away with the test that started it, however that test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    QCoreApplication app(argc, argv);
    pw_init(&argc, &argv);
    qDBusRegisterMetaType<PortalSize>();
    qDBusRegisterMetaType<PortalStream>();
    qDBusRegisterMetaType<PortalStreams>();

    QCommandLineParser parser;
    parser.addOptions({
        {QStringLiteral("answer"), QStringLiteral("grant, refuse or dismiss"),
         QStringLiteral("answer"), QStringLiteral("grant")},
        {QStringLiteral("answer-at"),
         QStringLiteral("the request the dialog answers: start, select or create"),
         QStringLiteral("request"), QStringLiteral("start")},
        {QStringLiteral("tokens"), QStringLiteral("accept, reject or none"),
         QStringLiteral("tokens"), QStringLiteral("accept")},
        {QStringLiteral("version"), QStringLiteral("ScreenCast version"), QStringLiteral("n"),
         QStringLiteral("4")},
        {QStringLiteral("no-screencast"), QStringLiteral("a portal without ScreenCast")},
        {QStringLiteral("format"), QStringLiteral("pixel format"), QStringLiteral("format"),
         QStringLiteral("BGRx")},
        {QStringLiteral("size"), QStringLiteral("WxH"), QStringLiteral("size"),
         QStringLiteral("320x240")},
        {QStringLiteral("padding"), QStringLiteral("bytes after each row"), QStringLiteral("bytes"),
         QStringLiteral("0")},
        {QStringLiteral("crop"), QStringLiteral("x,y,w,h"), QStringLiteral("crop")},
        {QStringLiteral("memory"), QStringLiteral("memfd or memptr"), QStringLiteral("memory"),
         QStringLiteral("memfd")},
        {QStringLiteral("fps"), QStringLiteral("frames per second"), QStringLiteral("fps"),
         QStringLiteral("10")},
        {QStringLiteral("answer-after"), QStringLiteral("ms the granting dialog stays open"),
         QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("monitors"), QStringLiteral("monitors shared when several may be"),
         QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("animate"), QStringLiteral("the picture changes every frame")},
        {QStringLiteral("still"), QStringLiteral("one frame only")},
        {QStringLiteral("corrupt"), QStringLiteral("after a few good frames, only bad buffers")},
        {QStringLiteral("publish"),
         QStringLiteral("no portal: publish the screen at once and print its node id")},
    });
    parser.process(app);
    Options options;
    const QString answer = parser.value(QStringLiteral("answer"));
    options.answer = answer == QLatin1String("refuse")    ? 1
                     : answer == QLatin1String("dismiss") ? 2
                                                          : 0;
    options.answerAtSelect = parser.value(QStringLiteral("answer-at")) == QLatin1String("select");
    options.answerAtCreate = parser.value(QStringLiteral("answer-at")) == QLatin1String("create");
    options.honourTokens = parser.value(QStringLiteral("tokens")) == QLatin1String("accept");
    options.issueTokens = parser.value(QStringLiteral("tokens")) != QLatin1String("none");
    options.version = parser.value(QStringLiteral("version")).toUInt();
    options.screenCast = !parser.isSet(QStringLiteral("no-screencast"));
    options.format = parser.value(QStringLiteral("format")).toStdString();
    const QStringList size = parser.value(QStringLiteral("size")).split(u'x');
    options.width = size.value(0).toInt();
    options.height = size.value(1).toInt();
    options.padding = parser.value(QStringLiteral("padding")).toInt();
    if (parser.isSet(QStringLiteral("crop"))) {
        const QStringList c = parser.value(QStringLiteral("crop")).split(u',');
        options.crop =
            QRect(c.value(0).toInt(), c.value(1).toInt(), c.value(2).toInt(), c.value(3).toInt());
    }
    options.memPtr = parser.value(QStringLiteral("memory")) == QLatin1String("memptr");
    options.fps = parser.value(QStringLiteral("fps")).toInt();
    options.answerAfterMs = parser.value(QStringLiteral("answer-after")).toInt();
    options.monitors = std::max(1, parser.value(QStringLiteral("monitors")).toInt());
    options.animate = parser.isSet(QStringLiteral("animate"));
    options.still = parser.isSet(QStringLiteral("still"));
    options.corrupt = parser.isSet(QStringLiteral("corrupt"));

    if (parser.isSet(QStringLiteral("publish"))) {
        auto screen = std::make_shared<Screen>(options);
        if (screen->nodeId() == SPA_ID_INVALID)
            return 1;
        Commands commands([screen] { return QList<std::shared_ptr<Screen>>{screen}; });
        say(QStringLiteral("node %1").arg(screen->nodeId()));
        return QCoreApplication::exec();
    }

    Portal portal(options);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                   QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        say(QStringLiteral("error cannot own the portal name: ") + bus.lastError().message());
        return 1;
    }

    if (::pipe2(closePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    std::signal(SIGUSR1, onCloseSignal);
    QSocketNotifier closeRequests(closePipe[0], QSocketNotifier::Read);
    QObject::connect(&closeRequests, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        while (::read(closePipe[0], &byte, 1) > 0) {
        }
        portal.closeAllSessions();
    });
    Commands commands([&portal] { return portal.screens(); });
    say(QStringLiteral("ready"));
    const int status = QCoreApplication::exec();
    return status;
}
