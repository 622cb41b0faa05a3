#include "textindex/PageReader.h"

#include "textindex/PageLayout.h"

#include <algorithm>
#include <cstring>

namespace kestrova::textindex {

namespace {

// White space around an area read on its own: the engine finds lines far
// more reliably with some room around them.
constexpr int bandPadding = 12;

// The same line at the same place, give or take the engine's jitter.
bool sameLine(const RecognizedLine &a, const RecognizedLine &b) {
    auto near = [](int x, int y) {
        return std::abs(x - y) <= 3;
    };
    return a.text == b.text && near(a.box.left(), b.box.left()) && near(a.box.top(), b.box.top()) &&
           near(a.box.right(), b.box.right()) && near(a.box.bottom(), b.box.bottom());
}

struct Area {
    QRect rect;
    int page = -1;
};

// Which tiles differ between two pictures of one size.
std::vector<char> changedTiles(const GrayImage &before, const GrayImage &after, int columns,
                               int rows) {
    constexpr int tile = PageReader::tileSize;
    std::vector<char> changed(std::size_t(columns) * rows, 0);
    for (int row = 0; row < rows; ++row) {
        const int top = row * tile;
        const int bottom = std::min(top + tile, after.height);
        for (int y = top; y < bottom; ++y) {
            if (std::memcmp(before.row(y), after.row(y), std::size_t(after.width)) == 0)
                continue;
            for (int column = 0; column < columns; ++column) {
                const int left = column * tile;
                const int width = std::min(tile, after.width - left);
                if (std::memcmp(before.row(y) + left, after.row(y) + left, std::size_t(width)) != 0)
                    changed[std::size_t(row) * columns + column] = 1;
            }
        }
    }
    return changed;
}

// The areas to read for the tiles marked in `read`: per page, the bands of
// tile rows holding its text, as wide as the page and grown over every line
// known there, so that no line is read in part.
std::vector<Area> areasOfTiles(const PageLayout &layout, const GrayImage &image,
                               const std::vector<char> &read, int columns, int rows,
                               const std::vector<PageLine> &lines) {
    constexpr int tile = PageReader::tileSize;
    const std::size_t pageCount = layout.pages().size();
    std::vector<std::vector<char>> pageRows(pageCount);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            if (!read[std::size_t(row) * columns + column])
                continue;
            const QRect rect(column * tile, row * tile, tile, tile);
            for (int page : layout.pagesWithInkIn(image, rect)) {
                auto &marks = pageRows[std::size_t(page)];
                if (marks.empty())
                    marks.assign(std::size_t(rows), 0);
                marks[std::size_t(row)] = 1;
            }
        }
    }
    std::vector<Area> areas;
    for (std::size_t page = 0; page < pageCount; ++page) {
        const auto &marks = pageRows[page];
        if (marks.empty() || !layout.hasText(int(page)))
            continue;
        const QRect box = layout.pages()[page];
        std::vector<std::pair<int, int>> bands;
        for (int row = 0; row < rows; ++row) {
            if (!marks[std::size_t(row)])
                continue;
            const int top = std::max(row * tile, box.top());
            const int bottom = std::min(row * tile + tile, box.bottom() + 1);
            if (top >= bottom)
                continue;
            if (!bands.empty() && bands.back().second >= top)
                bands.back().second = bottom;
            else
                bands.emplace_back(top, bottom);
        }
        for (auto &band : bands) {
            bool grew = true;
            while (grew) {
                grew = false;
                for (const PageLine &line : lines) {
                    const QRect &known = line.line.box;
                    // Only the part on this page counts: a line read before
                    // a window moved may reach beyond it.
                    const int top = std::max(known.top(), box.top());
                    const int bottom = std::min(known.bottom() + 1, box.bottom() + 1);
                    if (bottom <= band.first || top >= band.second || !known.intersects(box) ||
                        layout.pageAt(known.center()) != int(page))
                        continue;
                    if (top < band.first || bottom > band.second) {
                        band.first = std::min(band.first, top);
                        band.second = std::max(band.second, bottom);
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
        for (const auto &[top, bottom] : merged)
            areas.push_back(Area{QRect(box.left(), top, box.width(), bottom - top), int(page)});
    }
    return areas;
}

} // namespace

PageReading PageReader::read(const QByteArray &digest, const GrayImage &image,
                             std::optional<qint64> timestamp, const PageState *previous,
                             const Context &context) {
    const std::atomic<bool> *cancel = context.cancel;
    const QDeadlineTimer budget = context.budget;
    PageReading reading;
    const bool identical = previous && !digest.isEmpty() && previous->digest == digest;
    if (identical && previous->unsettledSince.empty()) {
        reading.kind = PageReading::Kind::identical;
        reading.lines = previous->lines;
        return reading;
    }
    // The same bytes show the same pixels: what waited to settle is read
    // from the picture before.
    const GrayImage &pixels = identical ? previous->image : image;
    const bool comparable = previous && previous->image.width == pixels.width &&
                            previous->image.height == pixels.height && !pixels.isEmpty();
    const int columns = (pixels.width + tileSize - 1) / tileSize;
    const int rows = (pixels.height + tileSize - 1) / tileSize;
    const std::size_t tiles = std::size_t(columns) * std::size_t(rows);
    const qint64 now = timestamp.value_or(0);

    std::vector<char> changed;
    std::vector<char> toRead;
    if (comparable) {
        reading.kind = identical ? PageReading::Kind::identical : PageReading::Kind::changes;
        changed = identical ? std::vector<char>(tiles, 0)
                            : changedTiles(previous->image, pixels, columns, rows);
        toRead.assign(tiles, 0);
        std::vector<qint64> since = previous->unsettledSince;
        if (since.size() != tiles)
            since.assign(tiles, settledTile);
        // Tiles waiting or changing that touch make one region (a line being
        // typed, a terminal scrolling): it is read once none of it changed,
        // so the start of a line typed on is not read while its end grows.
        std::vector<int> region(tiles, -1);
        std::vector<std::size_t> stack;
        for (std::size_t first = 0; first < tiles; ++first) {
            if (region[first] >= 0 || (!changed[first] && since[first] == settledTile))
                continue;
            std::vector<std::size_t> members;
            bool changing = false;
            qint64 start = now;
            region[first] = 1;
            stack.push_back(first);
            while (!stack.empty()) {
                const std::size_t index = stack.back();
                stack.pop_back();
                members.push_back(index);
                changing = changing || changed[index];
                if (since[index] != settledTile)
                    start = std::min(start, since[index]);
                const int row = int(index) / columns;
                const int column = int(index) % columns;
                for (int y = std::max(0, row - 1); y <= std::min(rows - 1, row + 1); ++y) {
                    for (int x = std::max(0, column - 1); x <= std::min(columns - 1, column + 1);
                         ++x) {
                        const std::size_t next = std::size_t(y) * columns + x;
                        if (region[next] >= 0 || (!changed[next] && since[next] == settledTile))
                            continue;
                        region[next] = 1;
                        stack.push_back(next);
                    }
                }
            }
            // Settled, or changing for long enough that what it showed
            // must be read even if it goes on changing.
            const bool read = !changing || context.last || std::llabs(now - start) >= settleBound;
            for (std::size_t index : members) {
                if (read) {
                    toRead[index] = 1;
                    since[index] = settledTile;
                } else {
                    if (since[index] == settledTile)
                        since[index] = start;
                    ++reading.unsettledTiles;
                }
            }
        }
        const auto changes = std::count(changed.begin(), changed.end(), 1);
        if (context.behind && !context.last &&
            changes * 100 <= qint64(tiles) * nearDuplicatePercent) {
            // A near duplicate while behind: what it would read waits too,
            // unless it waited long enough.
            const std::vector<qint64> &before = previous->unsettledSince;
            for (std::size_t index = 0; index < tiles; ++index) {
                if (!toRead[index] || changed[index])
                    continue;
                const qint64 waiting = before.size() == tiles ? before[index] : settledTile;
                if (waiting != settledTile && std::llabs(now - waiting) < settleBound) {
                    toRead[index] = 0;
                    since[index] = waiting;
                    ++reading.unsettledTiles;
                }
            }
        }
        if (reading.unsettledTiles > 0)
            reading.unsettledSince = std::move(since);
        if (std::find(toRead.begin(), toRead.end(), 1) == toRead.end()) {
            reading.lines = previous->lines;
            return reading;
        }
    } else {
        reading.kind = PageReading::Kind::whole;
    }

    PageLayout layout = PageLayout::of(pixels, context.windows, m_layoutWorkspace);
    std::vector<Area> areas;
    if (comparable) {
        areas = areasOfTiles(layout, pixels, toRead, columns, rows, previous->lines);
    } else {
        for (std::size_t page = 0; page < layout.pages().size(); ++page) {
            if (layout.hasText(int(page)))
                areas.push_back(Area{layout.pages()[page], int(page)});
        }
    }
    for (const Area &area : areas)
        reading.readAreas.push_back(area.rect);

    std::vector<PageLine> replaced;
    if (comparable) {
        for (const PageLine &line : previous->lines) {
            const int page = layout.pageAt(line.line.box.center());
            const bool touched = std::any_of(areas.begin(), areas.end(), [&](const Area &area) {
                return area.page == page && area.rect.intersects(line.line.box);
            });
            (touched ? replaced : reading.lines).push_back(line);
        }
    }
    // A line read where no tile changed since the page before was on that
    // page too.
    auto unchangedSincePrevious = [&](const QRect &box) {
        if (!comparable || !previous->timestamp)
            return false;
        const QRect inside = box.intersected(pixels.bounds());
        for (int row = inside.top() / tileSize; row <= inside.bottom() / tileSize; ++row) {
            for (int column = inside.left() / tileSize; column <= inside.right() / tileSize;
                 ++column) {
                if (changed[std::size_t(row) * columns + column])
                    return false;
            }
        }
        return !inside.isEmpty();
    };
    for (const Area &area : areas) {
        if (budget.hasExpired()) {
            reading.outOfTime = true;
            break;
        }
        reading.pixelsRead += qint64(area.rect.width()) * area.rect.height();
        const GrayImage sheet = layout.sheet(pixels, area.page, area.rect, bandPadding);
        if (std::all_of(sheet.pixels.begin(), sheet.pixels.end(),
                        [](std::uint8_t value) { return value == 255; }))
            continue; // a plain surface: nothing to read
        std::vector<RecognizedLine> found = m_recognizer.recognize(sheet, QRect(), cancel, budget);
        if (budget.hasExpired()) {
            reading.outOfTime = true;
            break;
        }
        for (RecognizedLine &line : found) {
            line.box.translate(area.rect.left() - bandPadding, area.rect.top() - bandPadding);
            PageLine read{std::move(line), 0, std::nullopt};
            const auto same =
                std::find_if(replaced.begin(), replaced.end(), [&](const PageLine &old) {
                    return old.tagId != 0 && sameLine(old.line, read.line);
                });
            if (same != replaced.end()) {
                read.tagId = same->tagId;
                replaced.erase(same);
            } else if (unchangedSincePrevious(read.line.box)) {
                read.alsoSeenAt = previous->timestamp;
            }
            reading.lines.push_back(std::move(read));
        }
    }
    std::move(layout).recycle(m_layoutWorkspace);
    return reading;
}

} // namespace kestrova::textindex
