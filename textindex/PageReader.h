#pragma once

#include "textindex/GrayImage.h"
#include "textindex/TextRecognizer.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <atomic>
#include <optional>
#include <vector>

namespace kestrova::textindex {

// A line as the index holds it: `tagId` is the stored tag it belongs to, 0
// for a line read on this page and not stored yet.
struct PageLine {
    RecognizedLine line;
    qint64 tagId = 0;
};

// What the reader remembers of a page it has read, to compare the next one.
struct PageState {
    std::optional<qint64> timestamp;
    QByteArray digest; // of the JPEG bytes
    GrayImage image;
    std::vector<PageLine> lines;
};

// How a page was read.
struct PageReading {
    enum class Kind { whole, changes, identical };
    Kind kind = Kind::whole;
    std::vector<PageLine> lines; // every line on the page: carried ones keep their tag
    std::vector<QRect> readAreas;
    qint64 pixelsRead = 0;
    bool outOfTime = false; // the budget ran out: `lines` are incomplete
};

// Reads the text of one page, looking only at what changed since a page
// read before: rows of tiles that differ are read again (widened to whole
// lines), and every line outside them is carried over with its tag.
class PageReader {
public:
    static constexpr int tileSize = 32;

    explicit PageReader(TextRecognizer &recognizer)
        : m_recognizer(recognizer) {}

    // `image` may be empty when the bytes are identical to `previous`'s.
    PageReading read(const QByteArray &digest, const GrayImage &image, const PageState *previous,
                     const std::atomic<bool> *cancel = nullptr,
                     QDeadlineTimer budget = QDeadlineTimer(QDeadlineTimer::Forever));

    // The areas of `after` to read again, given the page before and its lines.
    static std::vector<QRect> changedAreas(const GrayImage &before, const GrayImage &after,
                                           const std::vector<PageLine> &lines);

    // `area` split at window edges into the pieces that each show one
    // surface (a window, a panel, a bar), each read on its own.
    static std::vector<QRect> windowPieces(const GrayImage &image, const QRect &area,
                                           int depth = 0);

private:
    TextRecognizer &m_recognizer;
};

} // namespace kestrova::textindex
