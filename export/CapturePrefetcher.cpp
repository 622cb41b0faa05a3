#include "export/CapturePrefetcher.h"

#include "archive/CaptureBytes.h"
#include "export/VideoSettings.h"

#include <new>

namespace kestrova {

namespace {

std::atomic<int> runningReaders{0};

} // namespace

InstalledHook<qint64> &CapturePrefetcher::beforeRead() {
    static InstalledHook<qint64> hook;
    return hook;
}

int CapturePrefetcher::running() {
    return runningReaders.load();
}

CapturePrefetcher::CapturePrefetcher(std::vector<QUrl> screenshotURLs, int width, int height,
                                     std::size_t depth)
    : m_screenshotURLs(std::move(screenshotURLs))
    , m_width(width)
    , m_height(height)
    , m_depth(depth < 1 ? 1 : depth) {
    runningReaders.fetch_add(1);
    try {
        m_thread = std::thread([this] { read(); });
    } catch (...) {
        runningReaders.fetch_sub(1);
        throw;
    }
}

CapturePrefetcher::~CapturePrefetcher() {
    stop();
}

void CapturePrefetcher::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_ready.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<CapturePrefetcher::Capture> CapturePrefetcher::next() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_ready.empty() || m_done || m_stopping; });
    if (m_ready.empty()) {
        if (m_outOfMemory && !m_stopping) {
            m_outOfMemory = false;
            throw std::bad_alloc();
        }
        return std::nullopt;
    }
    Capture capture = std::move(m_ready.front());
    m_ready.pop_front();
    lock.unlock();
    m_changed.notify_all();
    return capture;
}

void CapturePrefetcher::recycle(libav::Frame picture) {
    if (!picture)
        return;
    std::lock_guard lock(m_mutex);
    // More than the queue can use would only hold memory.
    if (m_spare.size() <= m_depth)
        m_spare.push_back(std::move(picture));
}

libav::Frame CapturePrefetcher::takePicture() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_spare.empty()) {
            libav::Frame spare = std::move(m_spare.back());
            m_spare.pop_back();
            return spare;
        }
    }
    libav::Frame picture = libav::makeFrame();
    if (!picture)
        throw std::bad_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = m_width;
    picture->height = m_height;
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        throw std::bad_alloc();
    return picture;
}

std::optional<JpegScreenshot> CapturePrefetcher::readForMovie(const QUrl &url,
                                                              FramePainter &painter) {
    std::optional<JpegScreenshot> screenshot = JpegScreenshot::read(url, painter.decompressor());
    if (screenshot)
        screenshot->scaleBy(playableEighths(screenshot->width(), screenshot->height()));
    return screenshot;
}

void CapturePrefetcher::read() {
    FramePainter painter(m_width, m_height);
    // What the last picture handed over showed: a quiet stretch is a run of
    // identical captures, which the frame already shows after the first.
    QByteArray shown;
    bool outOfMemory = false;
    try {
        for (qint64 index = 0; index < qint64(m_screenshotURLs.size()); ++index) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || m_ready.size() < m_depth; });
                if (m_stopping)
                    break;
            }
            beforeRead().call(index);
            Capture capture;
            capture.index = index;
            capture.screenshot = readForMovie(m_screenshotURLs[std::size_t(index)], painter);
            const JpegScreenshot *screenshot = capture.screenshot ? &*capture.screenshot : nullptr;
            if (screenshot == nullptr || !painter.covers(*screenshot)) {
                // Drawn over the canvas on the encoding thread, if at all.
                shown.clear();
            } else if (shown.isEmpty() || screenshot->fingerprint() != shown) {
                libav::Frame picture = takePicture();
                if (painter.paintCovering(*screenshot, picture.get())) {
                    capture.picture = std::move(picture);
                    // A copy of its own, not a second reference to the
                    // capture's bytes, which go to the encoding thread: the
                    // reference count they would share changes inside Qt,
                    // where ThreadSanitizer cannot follow it, so whichever
                    // thread let go last would free them in a seeming race.
                    const QByteArray &fingerprint = screenshot->fingerprint();
                    shown = QByteArray(fingerprint.constData(), fingerprint.size());
                } else {
                    capture.decodeFailed = true;
                    recycle(std::move(picture));
                    shown.clear();
                }
            }
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            m_ready.push_back(std::move(capture));
            m_changed.notify_all();
        }
    } catch (const std::bad_alloc &) {
        outOfMemory = true;
    }
    // The archives this thread opened close with the export, not at some
    // later exit of the thread.
    capturebytes::forgetOpenArchives();
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_outOfMemory = outOfMemory;
    }
    m_changed.notify_all();
    runningReaders.fetch_sub(1);
}

} // namespace kestrova
