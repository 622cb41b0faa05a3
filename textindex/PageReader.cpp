#include "textindex/PageReader.h"

#include <algorithm>
#include <cstring>

namespace kestrova::textindex {

namespace {

// White space around a band read on its own: the engine finds lines far
// more reliably with some room around them.
constexpr int bandPadding = 12;

// `area` of `image`, normalized for reading on its own (its tiles start at
// its edges, which are window edges, so no tile mixes two windows) and put
// on a white sheet with room around it.
GrayImage paddedArea(const GrayImage &image, const QRect &area) {
    GrayImage cut;
    cut.width = area.width();
    cut.height = area.height();
    cut.pixels.resize(std::size_t(cut.width) * cut.height);
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(cut.row(y), image.row(area.top() + y) + area.left(), std::size_t(area.width()));
    const GrayImage normalized = normalizedForReading(cut, PageReader::tileSize);
    GrayImage sheet;
    sheet.width = area.width() + 2 * bandPadding;
    sheet.height = area.height() + 2 * bandPadding;
    sheet.pixels.assign(std::size_t(sheet.width) * sheet.height, 255);
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(sheet.row(y + bandPadding) + bandPadding, normalized.row(y),
                    std::size_t(area.width()));
    return sheet;
}

// The same line at the same place, give or take the engine's jitter.
bool sameLine(const RecognizedLine &a, const RecognizedLine &b) {
    auto near = [](int x, int y) {
        return std::abs(x - y) <= 3;
    };
    return a.text == b.text && near(a.box.left(), b.box.left()) && near(a.box.top(), b.box.top()) &&
           near(a.box.right(), b.box.right()) && near(a.box.bottom(), b.box.bottom());
}

} // namespace

std::vector<QRect> PageReader::changedAreas(const GrayImage &before, const GrayImage &after,
                                            const std::vector<PageLine> &lines) {
    const int columns = (after.width + tileSize - 1) / tileSize;
    const int rows = (after.height + tileSize - 1) / tileSize;
    std::vector<char> dirty(std::size_t(columns) * rows, 0);
    for (int row = 0; row < rows; ++row) {
        const int top = row * tileSize;
        const int bottom = std::min(top + tileSize, after.height);
        for (int y = top; y < bottom; ++y) {
            if (std::memcmp(before.row(y), after.row(y), std::size_t(after.width)) == 0)
                continue;
            for (int column = 0; column < columns; ++column) {
                const int left = column * tileSize;
                const int width = std::min(tileSize, after.width - left);
                if (std::memcmp(before.row(y) + left, after.row(y) + left, std::size_t(width)) != 0)
                    dirty[std::size_t(row) * columns + column] = 1;
            }
        }
    }
    // Bands of changed tile rows: a line being typed changes a few tiles,
    // but its words reach into unchanged ones, and a band cut at a tile edge
    // would read them in halves.
    std::vector<std::pair<int, int>> bands;
    for (int row = 0; row < rows; ++row) {
        const auto begin = dirty.begin() + std::ptrdiff_t(row) * columns;
        if (std::find(begin, begin + columns, 1) == begin + columns)
            continue;
        const int top = row * tileSize;
        const int bottom = std::min(top + tileSize, after.height);
        if (!bands.empty() && bands.back().second == top)
            bands.back().second = bottom;
        else
            bands.emplace_back(top, bottom);
    }
    // Grow each band over every known line it touches, so no line is read
    // in part, then merge bands that came to overlap.
    for (auto &band : bands) {
        bool grew = true;
        while (grew) {
            grew = false;
            for (const PageLine &line : lines) {
                const int top = line.line.box.top();
                const int bottom = line.line.box.bottom() + 1;
                if (bottom <= band.first || top >= band.second)
                    continue;
                if (top < band.first || bottom > band.second) {
                    band.first = std::max(0, std::min(band.first, top));
                    band.second = std::min(after.height, std::max(band.second, bottom));
                    grew = true;
                }
            }
        }
    }
    std::sort(bands.begin(), bands.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto &band : bands) {
        if (!merged.empty() && merged.back().second >= band.first)
            merged.back().second = std::max(merged.back().second, band.second);
        else
            merged.push_back(band);
    }
    // Keep the window pieces of each band that changed: the windows beside
    // the one that changed are not read again.
    std::vector<QRect> areas;
    for (const auto &[top, bottom] : merged) {
        for (const QRect &piece : windowPieces(after, QRect(0, top, after.width, bottom - top))) {
            bool changed = false;
            for (int row = piece.top() / tileSize; row <= piece.bottom() / tileSize && !changed;
                 ++row) {
                for (int column = piece.left() / tileSize; column <= piece.right() / tileSize;
                     ++column) {
                    if (dirty[std::size_t(row) * columns + column]) {
                        changed = true;
                        break;
                    }
                }
            }
            if (changed)
                areas.push_back(piece);
        }
    }
    return areas;
}

std::vector<QRect> PageReader::windowPieces(const GrayImage &image, const QRect &area, int depth) {
    // An edge is where the picture changes sharply along nearly the whole
    // side of the area: a window border, never a line of text, which always
    // has gaps between its letters.
    constexpr int sharp = 40;
    constexpr int minimumSide = 8;
    std::vector<int> columnsCut{area.left()};
    for (int x = area.left() + 1; x <= area.right(); ++x) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            count += std::abs(int(image.row(y)[x]) - int(image.row(y)[x - 1])) >= sharp;
        if (count * 10 >= area.height() * 9)
            columnsCut.push_back(x);
    }
    columnsCut.push_back(area.right() + 1);
    std::vector<int> rowsCut{area.top()};
    for (int y = area.top() + 1; y <= area.bottom(); ++y) {
        const std::uint8_t *above = image.row(y - 1);
        const std::uint8_t *row = image.row(y);
        int count = 0;
        for (int x = area.left(); x <= area.right(); ++x)
            count += std::abs(int(row[x]) - int(above[x])) >= sharp;
        if (count * 10 >= area.width() * 9)
            rowsCut.push_back(y);
    }
    rowsCut.push_back(area.bottom() + 1);

    std::vector<QRect> pieces;
    const bool split = columnsCut.size() > 2 || rowsCut.size() > 2;
    for (std::size_t r = 0; r + 1 < rowsCut.size(); ++r) {
        for (std::size_t c = 0; c + 1 < columnsCut.size(); ++c) {
            const QRect piece(columnsCut[c], rowsCut[r], columnsCut[c + 1] - columnsCut[c],
                              rowsCut[r + 1] - rowsCut[r]);
            // Borders and slivers hold no readable text.
            if (piece.width() < minimumSide || piece.height() < minimumSide)
                continue;
            if (split && depth < 6) {
                const auto inner = windowPieces(image, piece, depth + 1);
                pieces.insert(pieces.end(), inner.begin(), inner.end());
            } else {
                pieces.push_back(piece);
            }
        }
    }
    return pieces;
}

PageReading PageReader::read(const QByteArray &digest, const GrayImage &image,
                             const PageState *previous, const std::atomic<bool> *cancel,
                             QDeadlineTimer budget) {
    PageReading reading;
    if (previous && !digest.isEmpty() && previous->digest == digest) {
        reading.kind = PageReading::Kind::identical;
        reading.lines = previous->lines;
        return reading;
    }
    const bool comparable =
        previous && previous->image.width == image.width && previous->image.height == image.height;
    if (comparable) {
        reading.kind = PageReading::Kind::changes;
        reading.readAreas = changedAreas(previous->image, image, previous->lines);
    } else {
        reading.kind = PageReading::Kind::whole;
        reading.readAreas = windowPieces(image, image.bounds());
    }
    if (reading.readAreas.empty()) {
        // Different bytes, same pixels: nothing to read.
        reading.lines = previous->lines;
        return reading;
    }

    std::vector<PageLine> replaced;
    if (comparable) {
        for (const PageLine &line : previous->lines) {
            const bool touched =
                std::any_of(reading.readAreas.begin(), reading.readAreas.end(),
                            [&](const QRect &area) { return area.intersects(line.line.box); });
            (touched ? replaced : reading.lines).push_back(line);
        }
    }
    for (const QRect &area : reading.readAreas) {
        if (budget.hasExpired()) {
            reading.outOfTime = true;
            break;
        }
        reading.pixelsRead += qint64(area.width()) * area.height();
        const GrayImage sheet = paddedArea(image, area);
        if (std::all_of(sheet.pixels.begin(), sheet.pixels.end(),
                        [](std::uint8_t value) { return value == 255; }))
            continue; // a plain surface: nothing to read
        std::vector<RecognizedLine> found = m_recognizer.recognize(sheet, QRect(), cancel, budget);
        if (budget.hasExpired()) {
            reading.outOfTime = true;
            break;
        }
        for (RecognizedLine &line : found)
            line.box.translate(area.left() - bandPadding, area.top() - bandPadding);
        for (RecognizedLine &line : found) {
            PageLine read{std::move(line), 0};
            const auto same =
                std::find_if(replaced.begin(), replaced.end(), [&](const PageLine &old) {
                    return old.tagId != 0 && sameLine(old.line, read.line);
                });
            if (same != replaced.end()) {
                read.tagId = same->tagId;
                replaced.erase(same);
            }
            reading.lines.push_back(std::move(read));
        }
    }
    return reading;
}

} // namespace kestrova::textindex
