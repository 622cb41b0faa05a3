#pragma once

#include "export/CapturePrefetcher.h"
#include "export/FramePainter.h"
#include "foundation/MediaTime.h"

#include <QPointer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrova {

class PersistenceController;

// One frame the export asks to be drawn.
struct FrameRequest {
    MediaTime compositionTime;
    // The filmstrip's frame under this one, decoded on first use; null when it
    // cannot be decoded.
    FramePainter::CanvasSource sourceFrame;
    // Receives the picture; allocated at the movie's size, 4:2:0, and still
    // holding the picture of the frame handled before.
    AVFrame *output = nullptr;
};

enum class FrameResult {
    drawn,         // `output` holds the screenshot over the canvas
    noOutputImage, // the screenshot could not be read; `output` holds nothing useful
    skipped,       // a stop request is pending; `output` is untouched
};

// The frame handler of one export: draws screenshot min(k, N - 1) over the
// k-th frame it is asked for, counting handled frames (drawn or skipped), and
// posts progress on the main thread after each drawn frame. Called from one
// worker thread at a time, in presentation order. The screenshots are read
// and decoded ahead on a thread of the composition's own (CapturePrefetcher),
// from its making until the first skipped frame or endReading().
class VideoComposition {
public:
    VideoComposition(std::vector<QUrl> screenshotURLs, int width, int height);

    FrameResult renderFrame(FrameRequest &request);
    // Stops reading ahead and waits for the reading thread: the export is
    // over, whichever way. Frames asked for later are read as they come.
    void endReading();

    qint64 framesHandled() const { return m_frameCounter->load(); }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    std::vector<QUrl> m_screenshotURLs;
    // Shared with the progress posts, which read it when they run.
    std::shared_ptr<std::atomic<qint64>> m_frameCounter;
    int m_width;
    int m_height;
    FramePainter m_painter;
    // Null once reading ahead has ended.
    std::unique_ptr<CapturePrefetcher> m_prefetcher;
    // What the previous frame showed (JpegScreenshot::fingerprint). Quiet
    // stretches of a day are runs of identical captures: their picture is
    // already in the output.
    QByteArray m_previousFingerprint;
};

} // namespace kestrova
