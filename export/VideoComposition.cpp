#include "export/VideoComposition.h"

#include "export/ExportStop.h"
#include "export/JpegScreenshot.h"
#include "export/VideoSettings.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <utility>

namespace kestrova {

namespace {

// Puts the picture read ahead into `output` by trading their pixel buffers,
// each frame keeping its other properties: no copy of a whole frame, and the
// output's old buffers (not referenced elsewhere: the export makes them
// writable before each frame) go back to the reader for a later capture.
bool tradePictures(AVFrame *output, AVFrame *picture) {
    if (output->width != picture->width || output->height != picture->height ||
        output->format != picture->format)
        return av_frame_copy(output, picture) >= 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        std::swap(output->buf[i], picture->buf[i]);
        std::swap(output->data[i], picture->data[i]);
        std::swap(output->linesize[i], picture->linesize[i]);
    }
    return true;
}

} // namespace

VideoComposition::VideoComposition(std::vector<QUrl> screenshotURLs, int width, int height)
    : m_screenshotURLs(std::move(screenshotURLs))
    , m_frameCounter(std::make_shared<std::atomic<qint64>>(0))
    , m_width(width)
    , m_height(height)
    , m_painter(width, height)
    , m_prefetcher(std::make_unique<CapturePrefetcher>(m_screenshotURLs, width, height)) {}

void VideoComposition::endReading() {
    m_prefetcher.reset();
}

FrameResult VideoComposition::renderFrame(FrameRequest &request) {
    const qint64 count = qint64(m_screenshotURLs.size());
    logLine(QStringLiteral("Starting frame: %1").arg(m_frameCounter->load()));
    logLine(QStringLiteral("request comp time: ") + request.compositionTime.description());
    logLine(QStringLiteral("uris count: %1").arg(count));

    if (ExportStop::instance().isRequested()) {
        // Nothing read ahead will be drawn.
        endReading();
        logLine(QStringLiteral("Skipping frame: %1").arg(m_frameCounter->fetch_add(1)));
        return FrameResult::skipped;
    }

    const qint64 index = std::min(count - 1, m_frameCounter->load());
    std::optional<CapturePrefetcher::Capture> ahead;
    if (m_prefetcher)
        ahead = m_prefetcher->next();
    if (ahead && ahead->index != index) {
        // Out of step with the frames: read them as they come from here on.
        ahead.reset();
        endReading();
    }
    std::optional<JpegScreenshot> screenshot;
    if (ahead) {
        screenshot = std::move(ahead->screenshot);
    } else {
        screenshot =
            CapturePrefetcher::readForMovie(m_screenshotURLs[std::size_t(index)], m_painter);
    }
    const bool unchanged = screenshot && !m_previousFingerprint.isEmpty() &&
                           screenshot->fingerprint() == m_previousFingerprint;
    bool drawn = unchanged;
    if (!drawn && screenshot) {
        if (ahead && ahead->picture)
            drawn = tradePictures(request.output, ahead->picture.get());
        else if (!(ahead && ahead->decodeFailed))
            drawn = m_painter.paint(*screenshot, request.sourceFrame, request.output);
    }
    if (ahead && m_prefetcher)
        m_prefetcher->recycle(std::move(ahead->picture));
    m_previousFingerprint = drawn ? screenshot->fingerprint() : QByteArray();

    const qint64 handled = m_frameCounter->fetch_add(1);
    logLine(QStringLiteral("Finished frame: %1").arg(handled));
    mainqueue::async([counter = m_frameCounter, count] {
        NotificationCenter::defaultCenter().post(notifications::progressMovieCreation,
                                                 FrameProgress{counter->load(), count});
    });

    if (drawn)
        return FrameResult::drawn;
    logLine(QStringLiteral("No output image found"));
    return FrameResult::noOutputImage;
}

} // namespace kestrova
