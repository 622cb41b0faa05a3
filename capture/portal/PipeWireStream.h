#pragma once

#include "capture/Frame.h"
#include "foundation/Result.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

struct pw_buffer;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;
struct spa_hook;
struct spa_pod;

namespace kestrova {

// Receives one screen from PipeWire on a thread loop of its own and keeps
// the newest complete picture. Compositors send a frame only when the screen
// changed, so the newest frame is what the screen shows now; everything older
// is handed back at once. For the same reason, as long as no other picture
// took its place, the screen still shows it: a capture then need not read it
// again (unchangedSince()). A capture reads the newest picture where it lies,
// in the shared memory the compositor drew it in: the buffer is handed back
// only once the capture is done with it, so it is never copied.
//
// Threads: created on one thread (the portal source's main thread) and owned
// by a shared_ptr; it goes away with the last owner, which may be a capture
// still reading a frame. The callbacks run on the loop thread
// "kestrova-pipewire"; ticks call waitForFrame() and newestFrame() from
// worker threads.
class PipeWireStream : public std::enable_shared_from_this<PipeWireStream> {
public:
    // Called on the loop thread, at most once, when the stream can deliver
    // no more (PipeWire went away, the node was removed, a stream error).
    using Lost = std::function<void(const Failure &reason)>;

    // Connects to the PipeWire remote `fd` (owned from here on, closed on
    // every path) and to node `nodeId` on it. Fails when PipeWire refuses.
    static Result<std::unique_ptr<PipeWireStream>> connect(int fd, std::uint32_t nodeId, Lost lost);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream &) = delete;
    PipeWireStream &operator=(const PipeWireStream &) = delete;

    // Waits until a complete picture has arrived or the stream was lost, at
    // most `timeoutMs`; answers its size, or nothing.
    std::optional<QSize> waitForFrame(int timeoutMs);
    // The newest complete picture, cropped, or nothing before the first one.
    // A shared-memory picture is read in place: the frame keeps its buffer
    // (and this stream) until it goes away, and the compositor draws into
    // its other buffers meanwhile. A DMA-BUF picture is copied, as reading
    // device memory more than once is slow, and so is any picture of a
    // stream with too few buffers to spare one.
    // Its Frame::serial names the picture: every picture that becomes the
    // newest gets a serial never used before in this process; 0 while the
    // stream cannot vouch for the picture (see unchangedSince()).
    std::optional<Frame> newestFrame();
    // True when the picture newestFrame() handed out as `serial` is still
    // the newest and the stream still delivers `size` pictures: no complete
    // picture arrived since, none marked corrupted or unreadable, the format
    // was not renegotiated, the buffer was not taken back and the stream
    // still flows. A buffer without picture (only the pointer moved) changes
    // nothing. Any thread.
    //
    // Unlike X11 damage, this needs no bound on how long it keeps answering
    // yes: the picture is held where it lies, and the compositor cannot
    // draw into a buffer we have not handed back, so reading it again could
    // only find the same pixels.
    bool unchangedSince(const QSize &size, std::uint64_t serial) const;

    // What was negotiated and received, for tests and benchmarks.
    struct Statistics {
        std::uint32_t videoFormat = 0; // SPA_VIDEO_FORMAT_*
        bool dmaBuf = false;           // a DMA-BUF format with a modifier was chosen
        QString bufferType;            // "MemFd", "MemPtr", "DmaBuf" of the newest frame
        int framesReceived = 0;        // complete frames kept as the newest
        int framesSkipped = 0;         // corrupted or empty buffers handed back unread
        int framesCopied = 0;          // captures that could not read the buffer in place
    };
    Statistics statistics() const;

private:
    PipeWireStream();
    struct Callbacks;
    friend struct Callbacks;

    void reportLost(const Failure &reason);
    // Hands `buffer` back to the compositor, or, while a capture reads it,
    // once that capture lets go. Loop lock held.
    void returnBuffer(pw_buffer *buffer);
    void releaseHold(pw_buffer *buffer, std::uint64_t serial);
    struct Hold;

    // Set up on the creating thread before the loop starts; after that the
    // pointers themselves never change until destruction.
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    std::unique_ptr<spa_hook> m_coreListener;
    std::unique_ptr<spa_hook> m_streamListener;
    Lost m_lost;
    std::atomic<bool> m_lostReported{false};

    // Guarded by the thread loop's lock (the loop thread holds it while it
    // dispatches; ticks take it to copy): the negotiated format and the
    // buffer that holds the newest complete picture, not yet handed back.
    std::uint32_t m_videoFormat = 0;
    QSize m_size;
    bool m_dmaBuf = false;
    pw_buffer *m_newest = nullptr;
    // The serial of the picture in m_newest, or 0 once something cast doubt
    // on it (a corrupted buffer, a new format, the stream no longer flowing).
    std::uint64_t m_newestSerial = 0;
    Statistics m_statistics;
    // Every buffer PipeWire gave this stream, by a serial number of its own:
    // a buffer removed and another one made at the same address are told
    // apart.
    std::unordered_map<pw_buffer *, std::uint64_t> m_buffers;
    std::uint64_t m_nextSerial = 1;

    // Guarded by m_holdMutex (taken after the loop's lock, never before):
    // the buffers captures are reading, how many of them each, and which of
    // those are no longer the newest and go back when the last one is done.
    // PipeWire removing a buffer waits for its readers.
    std::mutex m_holdMutex;
    std::condition_variable m_holdReleased;
    std::unordered_map<pw_buffer *, int> m_holds;
    std::unordered_set<pw_buffer *> m_returnWhenReleased;

    // Guarded by m_waitMutex: whether a picture has arrived or the stream
    // is gone, so ticks can wait without holding the loop's lock.
    mutable std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    bool m_hasFrame = false;
    bool m_ended = false;
};

} // namespace kestrova
