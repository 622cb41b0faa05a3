#pragma once

#include "export/FramePainter.h"
#include "export/JpegScreenshot.h"
#include "foundation/InstalledHook.h"
#include "media/LibavHandles.h"

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrova {

// Reads and decodes an export's screenshots on a thread of its own, in order
// and a few ahead of the frame being encoded, so that reading a capture (a
// file, or a picture out of an archive) and decoding it overlap with the
// encoder's work on the frame before. At most `depth` captures wait, each
// holding one frame-sized picture: the export's memory stays bounded
// whatever the day's length.
//
// What it hands over is what the composition would have made of the capture
// itself: the screenshot as read (shrunk as the movie is), and for one that
// covers the whole frame its picture, already in the movie's format. A
// screenshot that only covers part of the frame needs the canvas, which only
// the encoding thread has: it is read here and drawn there.
class CapturePrefetcher {
public:
    struct Capture {
        qint64 index = 0;
        // Nothing when the capture cannot be read.
        std::optional<JpegScreenshot> screenshot;
        // The decoded frame, for a screenshot that covers it; null when the
        // screenshot does not, when it could not be decoded, or when it is
        // the same as the capture before, which the frame already shows.
        libav::Frame picture;
        // The screenshot covers the frame but could not be decoded.
        bool decodeFailed = false;
    };

    // Starts reading `screenshotURLs` for a movie of `width` x `height`.
    CapturePrefetcher(std::vector<QUrl> screenshotURLs, int width, int height,
                      std::size_t depth = 2);
    // Stops the reading and waits for the thread.
    ~CapturePrefetcher();
    CapturePrefetcher(const CapturePrefetcher &) = delete;
    CapturePrefetcher &operator=(const CapturePrefetcher &) = delete;

    // The next capture, waiting for it to be read; nothing once every
    // capture has been handed over. Throws std::bad_alloc where reading it
    // ran out of memory, as reading it on the calling thread would have.
    std::optional<Capture> next();
    // Gives a handed-over picture's buffers back for a later capture.
    void recycle(libav::Frame picture);
    // Ends the reading (what was read ahead is dropped) and waits for the
    // thread; next() answers nothing from then on.
    void stop();

    // Called on the reading thread before capture `index` is read: where
    // tests hold the reading back or run it ahead.
    static InstalledHook<qint64> &beforeRead();
    // Reading threads not yet ended, in this process.
    static int running();
    // One capture as the movie draws it: too large to play (several
    // displays together), it is shrunk as the movie was (see
    // writeFilmstrip), so the day's usual capture fills the frame. Used
    // here and by the encoding thread for what was not read ahead.
    static std::optional<JpegScreenshot> readForMovie(const QUrl &url, FramePainter &painter);

private:
    void read();
    libav::Frame takePicture();

    const std::vector<QUrl> m_screenshotURLs; // read-only once started
    const int m_width;
    const int m_height;
    const std::size_t m_depth;

    std::mutex m_mutex; // guards everything below; a leaf lock
    std::condition_variable m_changed;
    std::deque<Capture> m_ready;       // read, in order, not yet handed over
    std::vector<libav::Frame> m_spare; // pictures given back
    bool m_stopping = false;
    bool m_done = false;        // the reading thread has read all it will
    bool m_outOfMemory = false; // ... and ended there for want of memory

    // The last thing the reading thread owns; started last, joined by
    // stop(), which only the owner's thread calls.
    std::thread m_thread;
};

} // namespace kestrova
