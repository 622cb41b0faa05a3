#pragma once

#include "textindex/GrayImage.h"
#include "textindex/LineMemory.h"
#include "textindex/PageLayout.h"
#include "textindex/TextRecognizer.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <atomic>
#include <limits>
#include <optional>
#include <vector>

namespace kestrova::textindex {

// A line as the index holds it: `tagId` is the stored tag it belongs to, 0
// for a line read on this page and not stored yet. `alsoSeenAt` is another
// capture's second on which the line was on screen unchanged (it was read
// once it had settled) and the farthest such capture it stayed unchanged
// through to this one, so its time span reaches that capture too.
struct PageLine {
    RecognizedLine line;
    qint64 tagId = 0;
    std::optional<qint64> alsoSeenAt;
};

// What the reader remembers of a page it has read, to compare the next one.
struct PageState {
    qint64 sliceId = 0;
    std::optional<qint64> timestamp;
    QByteArray digest; // of the JPEG bytes
    GrayImage image;
    std::vector<PageLine> lines;
    // Per tile of `image` (rows of tiles, left to right): since when (capture
    // second) its pixels have been changing without being read, or
    // `settledTile`. Empty when no tile is waiting.
    std::vector<qint64> unsettledSince;
    std::vector<QRect> windows; // as noted with the capture, top-most first
    // The captures compared before this one, nearest first, back as far as
    // text may wait to settle: each one's second and which of its cells
    // (PageReader::cellHeight) changed on the way to the capture after it. A line read once settled
    // was on screen since the farthest of them showing its tiles unchanged.
    struct Earlier {
        qint64 timestamp = 0;
        std::vector<char> changedAfter;
    };
    std::vector<Earlier> earlier;
    // The lines of the page before that this one replaced unread, as stored
    // (PageReading::before): one still there when this page is replaced in
    // turn stayed on screen, and its span grows instead of a second line.
    std::vector<PageLine> linesBefore;
};

// How a page was read.
struct PageReading {
    enum class Kind { whole, changes, identical };
    Kind kind = Kind::whole;
    std::vector<PageLine> lines; // every line on the page: carried ones keep their tag
    // Lines the page before showed, never read, that this page replaced
    // before they could settle (a page shown for one capture between two
    // others, text scrolled away): they belong to the page before.
    std::vector<PageLine> before;
    std::vector<QRect> readAreas;
    qint64 pixelsRead = 0;
    qint64 pixelsLaidOut = 0; // the part of the screen whose grounds were found
    // Tiles still changing, not read yet (for the next page's state).
    std::vector<qint64> unsettledSince;
    int unsettledTiles = 0;
    // For the next page's state: this page's `earlier`.
    std::vector<PageState::Earlier> earlier;
    // Strips of text (LineMemory) in the areas read: found again by their
    // pixels, or given to the engine.
    int stripsRecalled = 0;
    int stripsRecognized = 0;
    bool outOfTime = false; // the budget ran out: `lines` are incomplete
};

// Reads the text of one page, looking only at what changed since a page read
// before, and only once it has settled: a line being typed or a terminal
// scrolling changes on every capture, and reading it each time would cost
// far more than the text is worth. Tiles that changed wait until a capture
// shows them unchanged (then their lines are known to have been on screen
// since the capture before), or until they have been changing for
// `settleBound` seconds. Lines outside the tiles read are carried over with
// their tag. Light and dark, and which lines belong together, come from the
// page's grounds (PageLayout).
class PageReader {
public:
    static constexpr int tileSize = 32;
    static constexpr qint64 settledTile = std::numeric_limits<qint64>::min();
    // Text on screen this long is read even while it keeps changing.
    static constexpr qint64 settleBound = 15;

    explicit PageReader(TextRecognizer &recognizer)
        : m_recognizer(recognizer) {}

    struct Context {
        const std::atomic<bool> *cancel = nullptr; // cuts recognition short
        QDeadlineTimer budget = QDeadlineTimer(QDeadlineTimer::Forever);
        // The rectangles of the windows on screen, top-most first, when
        // known: no line is read across their edges.
        std::vector<QRect> windows;
        // No later page will show these tiles again (the newest capture of a
        // recording that ended, the oldest of a backlog): what waits is read
        // now.
        bool last = false;
        // The reader is behind: a page that differs from the one before in
        // a few tiles only is not read (its lines are carried and its
        // changes wait), unless something waited past the settle bound.
        bool behind = false;
    };

    // `image` may be empty when the bytes are identical to `previous`'s.
    PageReading read(const QByteArray &digest, const GrayImage &image,
                     std::optional<qint64> timestamp, const PageState *previous,
                     const Context &context);
    PageReading read(const QByteArray &digest, const GrayImage &image,
                     std::optional<qint64> timestamp, const PageState *previous) {
        return read(digest, image, timestamp, previous, Context{});
    }

    // How finely a page's chain of earlier captures tells where they
    // changed: a tile's width, two rows (the gap between two lines of text
    // can be as small).
    static constexpr int cellHeight = 2;
    // Captures kept in a page's chain of earlier ones at most.
    static constexpr std::size_t maxEarlier = 16;

    // Near duplicates: at most this share (in percent) of the tiles differ.
    static constexpr int nearDuplicatePercent = 3;

    // A region waiting to settle counts as replaced, and what the page
    // before showed there is read, when at least this many of its waiting
    // tiles (and half of them) change again: a new page or a scroll, not a
    // line being typed.
    static constexpr int replacedTiles = 16;

private:
    // Reads what `previous` showed in `tiles` (its waiting tiles of regions
    // this page replaced) into `reading.before`; nothing when the budget
    // runs out.
    void readReplaced(const PageState &previous, const std::vector<char> &tiles, int columns,
                      int rows, const Context &context, PageReading &reading);
    // The lines in `area` of `page`, in the screen's pixels: empty for a
    // plain surface, and when the budget ran out (`outOfTime` set).
    std::vector<RecognizedLine> readArea(const PageLayout &layout, const GrayImage &pixels,
                                         int page, const QRect &area, const Context &context,
                                         PageReading &reading);
    // The lines on `sheet`: strips read before from memory, the others from
    // the engine. Empty and `outOfTime` set when the budget ran out.
    std::vector<RecognizedLine> readSheet(const GrayImage &sheet, const Context &context,
                                          PageReading &reading);

    TextRecognizer &m_recognizer;
    // Lines read before, by their pixels; the reading thread's alone.
    LineMemory m_lineMemory;
    // Reused by every reading; the reading thread's alone, like the reader.
    PageLayout::Workspace m_layoutWorkspace;
};

} // namespace kestrova::textindex
