#include "textindex/PageReader.h"

#include "textindex/PageLayout.h"

#include <algorithm>
#include <cstring>

namespace kestrova::textindex {

namespace {

// How far a pixel's shade may move when a JPEG block it shares with a change
// is coded anew (measured up to about 30); text drawn or erased moves it far
// more.
constexpr int noiseLevel = 48;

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

// Whether any of the marks under `box` is set: `marks` has `columns` per
// row, each a tile wide and `height` pixels tall.
bool anyMarked(const std::vector<char> &marks, int columns, int height, const QRect &box) {
    if (box.isEmpty())
        return false;
    for (int row = box.top() / height; row <= box.bottom() / height; ++row) {
        for (int column = box.left() / PageReader::tileSize;
             column <= box.right() / PageReader::tileSize; ++column) {
            if (marks[std::size_t(row) * columns + column])
                return true;
        }
    }
    return false;
}

struct Area {
    QRect rect;
    int page = -1;
};

// The tiles marked in `tiles` as rectangles, a row's run of them each; and
// the box of every line in `lines` over one of them, whose window decides
// whether the line stays.
std::vector<QRect> interestOf(const std::vector<char> &tiles, int columns, int rows,
                              const std::vector<PageLine> &lines, const QRect &bounds) {
    constexpr int tile = PageReader::tileSize;
    std::vector<QRect> interest;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            if (!tiles[std::size_t(row) * columns + column])
                continue;
            int end = column;
            while (end + 1 < columns && tiles[std::size_t(row) * columns + end + 1])
                ++end;
            interest.emplace_back(column * tile, row * tile, (end - column + 1) * tile, tile);
            column = end;
        }
    }
    for (const PageLine &line : lines) {
        if (anyMarked(tiles, columns, tile, line.line.box.intersected(bounds)))
            interest.push_back(line.line.box);
    }
    return interest;
}

// Which tiles differ between two pictures of one size; `cells` gets where
// they differ by more than a JPEG's noise, in cells as wide as a tile and
// `PageReader::cellHeight` tall.
std::vector<char> changedTiles(const GrayImage &before, const GrayImage &after, int columns,
                               int rows, std::vector<char> &cells) {
    constexpr int tile = PageReader::tileSize;
    constexpr int cell = PageReader::cellHeight;
    std::vector<char> changed(std::size_t(columns) * rows, 0);
    cells.assign(std::size_t(columns) * std::size_t((after.height + cell - 1) / cell), 0);
    for (int y = 0; y < after.height; ++y) {
        if (std::memcmp(before.row(y), after.row(y), std::size_t(after.width)) == 0)
            continue;
        for (int column = 0; column < columns; ++column) {
            const int left = column * tile;
            const int width = std::min(tile, after.width - left);
            const std::uint8_t *was = before.row(y) + left;
            const std::uint8_t *is = after.row(y) + left;
            if (std::memcmp(was, is, std::size_t(width)) == 0)
                continue;
            changed[std::size_t(y / tile) * columns + column] = 1;
            // The JPEG's noise around a change reaches a few rows into the
            // unchanged text beside it; only a real change breaks the chain.
            for (int x = 0; x < width; ++x) {
                if (std::abs(int(was[x]) - int(is[x])) > noiseLevel) {
                    cells[std::size_t(y / cell) * columns + column] = 1;
                    break;
                }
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
    const QDeadlineTimer budget = context.budget;
    PageReading reading;
    const bool identical = previous && !digest.isEmpty() && previous->digest == digest;
    // The same bytes show the same pixels: what waited to settle is read
    // from the picture before.
    const GrayImage &pixels = identical ? previous->image : image;
    const bool comparable = previous && previous->image.width == pixels.width &&
                            previous->image.height == pixels.height && !pixels.isEmpty();
    const int columns = (pixels.width + tileSize - 1) / tileSize;
    const int rows = (pixels.height + tileSize - 1) / tileSize;
    const std::size_t tiles = std::size_t(columns) * std::size_t(rows);
    const qint64 now = timestamp.value_or(0);
    const std::size_t cellCount =
        std::size_t(columns) * std::size_t((pixels.height + cellHeight - 1) / cellHeight);
    // This page joins the chain of compared captures, which reaches back as
    // far as a line read now may have waited.
    auto chain = [&](std::vector<char> changedFromPrevious) {
        if (!comparable || !previous->timestamp)
            return;
        reading.earlier.push_back(
            PageState::Earlier{*previous->timestamp, std::move(changedFromPrevious)});
        for (const PageState::Earlier &before : previous->earlier) {
            if (reading.earlier.size() >= maxEarlier ||
                std::llabs(now - before.timestamp) > 2 * settleBound ||
                before.changedAfter.size() != cellCount)
                break;
            reading.earlier.push_back(before);
        }
    };
    if (identical && previous->unsettledSince.empty()) {
        reading.kind = PageReading::Kind::identical;
        reading.lines = previous->lines;
        chain(std::vector<char>(cellCount, 0));
        return reading;
    }

    std::vector<char> changed;
    std::vector<char> toRead;
    if (comparable) {
        reading.kind = identical ? PageReading::Kind::identical : PageReading::Kind::changes;
        std::vector<char> cells(cellCount, 0);
        changed = identical ? std::vector<char>(tiles, 0)
                            : changedTiles(previous->image, pixels, columns, rows, cells);
        chain(std::move(cells));
        toRead.assign(tiles, 0);
        std::vector<qint64> since = previous->unsettledSince;
        if (since.size() != tiles)
            since.assign(tiles, settledTile);
        const std::vector<qint64> &waitedBefore = previous->unsettledSince;
        // Only a later page replaces what an earlier one showed.
        const bool forward = timestamp && previous->timestamp && *timestamp > *previous->timestamp;
        std::vector<char> replaced(tiles, 0);
        bool anyReplaced = false;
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
            // Changing again over most of what waited: what the page before
            // showed there will not be seen again, so it is read now.
            if (!read && forward && !context.behind && waitedBefore.size() == tiles) {
                int waited = 0;
                int changedAgain = 0;
                for (std::size_t index : members) {
                    if (waitedBefore[index] == settledTile)
                        continue;
                    ++waited;
                    changedAgain += changed[index] ? 1 : 0;
                }
                if (changedAgain >= replacedTiles && 2 * changedAgain >= waited) {
                    for (std::size_t index : members) {
                        if (waitedBefore[index] != settledTile)
                            replaced[index] = 1;
                    }
                    anyReplaced = true;
                }
            }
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
        if (anyReplaced && !identical)
            readReplaced(*previous, replaced, columns, rows, context, reading);
        if (std::find(toRead.begin(), toRead.end(), 1) == toRead.end()) {
            reading.lines = previous->lines;
            return reading;
        }
    } else {
        reading.kind = PageReading::Kind::whole;
    }

    // Only the windows with something to read are laid out (all of them on
    // a first page): the tiles read, and every line known there, whose
    // window decides whether it is carried.
    std::vector<QRect> interest;
    if (comparable)
        interest = interestOf(toRead, columns, rows, previous->lines, pixels.bounds());
    PageLayout layout = PageLayout::of(pixels, context.windows, m_layoutWorkspace,
                                       comparable ? &interest : nullptr);
    reading.pixelsLaidOut += layout.pixelsLaidOut();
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
    auto anyTileRead = [&](const QRect &box) {
        return anyMarked(toRead, columns, tileSize, box.intersected(pixels.bounds()));
    };
    if (comparable) {
        for (const PageLine &line : previous->lines) {
            const int page = layout.pageAt(line.line.box.center());
            bool touched = std::any_of(areas.begin(), areas.end(), [&](const Area &area) {
                return area.page == page && area.rect.intersects(line.line.box);
            });
            // Read tiles where its page shows no ink any more: the line went
            // (a window moved, text erased) and must not be carried.
            if (!touched && anyTileRead(line.line.box)) {
                const std::vector<int> inked = layout.pagesWithInkIn(pixels, line.line.box);
                touched = std::find(inked.begin(), inked.end(), page) == inked.end();
            }
            (touched ? replaced : reading.lines).push_back(line);
        }
    }
    // A line read where no tile changed since the page before was on that
    // page too, and on each page before it whose tiles there did not change
    // on the way here: the farthest of them is when it was first seen.
    auto seenSince = [&](const QRect &box) -> std::optional<qint64> {
        if (!comparable || !previous->timestamp)
            return std::nullopt;
        const QRect inside = box.intersected(pixels.bounds());
        if (inside.isEmpty())
            return std::nullopt;
        auto untouched = [&](const std::vector<char> &cellsChanged) {
            return !anyMarked(cellsChanged, columns, cellHeight, inside);
        };
        std::optional<qint64> since;
        for (const PageState::Earlier &before : reading.earlier) {
            if (!untouched(before.changedAfter))
                break;
            since = before.timestamp;
        }
        return since;
    };
    for (const Area &area : areas) {
        if (budget.hasExpired()) {
            reading.outOfTime = true;
            break;
        }
        reading.pixelsRead += qint64(area.rect.width()) * area.rect.height();
        std::vector<RecognizedLine> found =
            readArea(layout, pixels, area.page, area.rect, context, reading);
        if (reading.outOfTime)
            break;
        for (RecognizedLine &line : found) {
            PageLine read{std::move(line), 0, std::nullopt};
            const auto same =
                std::find_if(replaced.begin(), replaced.end(), [&](const PageLine &old) {
                    return old.tagId != 0 && sameLine(old.line, read.line);
                });
            if (same != replaced.end()) {
                read.tagId = same->tagId;
                replaced.erase(same);
            } else {
                read.alsoSeenAt = seenSince(read.line.box);
            }
            reading.lines.push_back(std::move(read));
        }
    }
    std::move(layout).recycle(m_layoutWorkspace);
    return reading;
}

void PageReader::readReplaced(const PageState &previous, const std::vector<char> &tiles,
                              int columns, int rows, const Context &context, PageReading &reading) {
    const GrayImage &pixels = previous.image;
    const std::vector<QRect> interest =
        interestOf(tiles, columns, rows, previous.lines, pixels.bounds());
    PageLayout layout = PageLayout::of(pixels, previous.windows, m_layoutWorkspace, &interest);
    const std::vector<Area> areas =
        areasOfTiles(layout, pixels, tiles, columns, rows, previous.lines);
    // Half of what is left at most: the page itself is still to be read,
    // and a page out of time is lost.
    Context half = context;
    if (!context.budget.isForever())
        half.budget = QDeadlineTimer(context.budget.remainingTime() / 2);
    PageReading scratch;
    std::vector<PageLine> found;
    for (const Area &area : areas) {
        if (half.budget.hasExpired()) {
            scratch.outOfTime = true;
            break;
        }
        for (RecognizedLine &line : readArea(layout, pixels, area.page, area.rect, half, scratch)) {
            // Known already: it was read on a page before that one.
            const bool known =
                std::any_of(previous.lines.begin(), previous.lines.end(),
                            [&](const PageLine &old) { return sameLine(old.line, line); });
            if (known)
                continue;
            // Read the same way on the page before it: the same line.
            const auto stayed = std::find_if(
                previous.linesBefore.begin(), previous.linesBefore.end(),
                [&](const PageLine &old) { return old.tagId != 0 && sameLine(old.line, line); });
            found.push_back(PageLine{std::move(line),
                                     stayed != previous.linesBefore.end() ? stayed->tagId : 0,
                                     std::nullopt});
        }
        if (scratch.outOfTime)
            break;
    }
    reading.pixelsLaidOut += layout.pixelsLaidOut();
    std::move(layout).recycle(m_layoutWorkspace);
    reading.stripsRecalled += scratch.stripsRecalled;
    reading.stripsRecognized += scratch.stripsRecognized;
    // Cut short, it would hold part of a page: the page is left as it was.
    if (!scratch.outOfTime && !(context.cancel && context.cancel->load()))
        reading.before = std::move(found);
}

std::vector<RecognizedLine> PageReader::readArea(const PageLayout &layout, const GrayImage &pixels,
                                                 int page, const QRect &area,
                                                 const Context &context, PageReading &reading) {
    const GrayImage sheet = layout.sheet(pixels, page, area, bandPadding);
    if (std::all_of(sheet.pixels.begin(), sheet.pixels.end(),
                    [](std::uint8_t value) { return value == 255; }))
        return {}; // a plain surface: nothing to read
    std::vector<RecognizedLine> lines = readSheet(sheet, context, reading);
    for (RecognizedLine &line : lines)
        line.box.translate(area.left() - bandPadding, area.top() - bandPadding);
    return lines;
}

std::vector<RecognizedLine> PageReader::readSheet(const GrayImage &sheet, const Context &context,
                                                  PageReading &reading) {
    const std::vector<QRect> strips = LineMemory::stripsOf(sheet);
    std::vector<RecognizedLine> lines;
    std::vector<char> fresh(strips.size(), 0);
    for (std::size_t index = 0; index < strips.size(); ++index) {
        if (auto known = m_lineMemory.recall(sheet, strips[index])) {
            for (RecognizedLine &line : *known) {
                line.box.translate(strips[index].topLeft());
                lines.push_back(std::move(line));
            }
            ++reading.stripsRecalled;
        } else {
            fresh[index] = 1;
            ++reading.stripsRecognized;
        }
    }
    if (std::find(fresh.begin(), fresh.end(), 1) == fresh.end())
        return lines;

    // The engine sees the new strips only, each with a little of the room
    // around it (the edges of its letters), never a row of another strip.
    constexpr int room = 3;
    std::vector<std::pair<int, int>> kept; // rows, per strip; empty for known ones
    GrayImage unread;
    unread.width = sheet.width;
    unread.height = sheet.height;
    unread.pixels.assign(sheet.pixels.size(), 255);
    for (std::size_t index = 0; index < strips.size(); ++index) {
        if (!fresh[index]) {
            kept.emplace_back(0, -1);
            continue;
        }
        const int above = index > 0 ? strips[index - 1].bottom() + 1 : 0;
        const int below =
            index + 1 < strips.size() ? strips[index + 1].top() - 1 : sheet.height - 1;
        const int top = std::max(strips[index].top() - room, above);
        const int bottom = std::min(strips[index].bottom() + room, below);
        kept.emplace_back(top, bottom);
        std::copy(sheet.row(top), sheet.row(bottom) + sheet.width, unread.row(top));
    }
    std::vector<RecognizedLine> found =
        m_recognizer.recognize(unread, QRect(), context.cancel, context.budget);
    if (context.budget.hasExpired()) {
        reading.outOfTime = true;
        return {};
    }
    const bool complete = !(context.cancel && context.cancel->load());
    std::vector<std::vector<RecognizedLine>> perStrip(strips.size());
    for (RecognizedLine &line : found) {
        const int middle = line.box.center().y();
        for (std::size_t index = 0; index < strips.size(); ++index) {
            if (fresh[index] && middle >= kept[index].first && middle <= kept[index].second) {
                RecognizedLine relative = line;
                relative.box.translate(-strips[index].topLeft());
                perStrip[index].push_back(std::move(relative));
                break;
            }
        }
        lines.push_back(std::move(line));
    }
    if (complete) {
        for (std::size_t index = 0; index < strips.size(); ++index) {
            if (fresh[index])
                m_lineMemory.remember(sheet, strips[index], std::move(perStrip[index]));
        }
    }
    return lines;
}

} // namespace kestrova::textindex
