#include "textindex/PageLayout.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kestrova::textindex {

namespace {

// A ground's shade may drift this far between neighbours (gradients, the
// noise JPEG leaves around letters) and this far from where it began.
constexpr int neighbourStep = 14;
constexpr int shadeRange = 30;
// A ground holds a square this large of its own shade, which no stroke of
// text on a screen does (even bold headings are thinner), and some pixels.
constexpr int solidSide = 8;
constexpr qint64 minimumGroundPixels = 200;
// Grounds at least this tall and wide are pages of their own; smaller ones
// (a selection, a button, a tab) are read with the page around them.
constexpr int pageSide = 32;
// Pixels this close to their ground's shade are ground, not ink.
constexpr int inkDistance = 24;
constexpr int minimumInkPixels = 8;

// Calls `visit` with each of the (up to four) pixels beside `at`, at column
// `x` and row `y` of an image `width` by `height`: both flood fills below
// walk the screen this way.
template <typename Visit>
inline void forEachNeighbour(std::size_t at, int x, int y, int width, int height, Visit &&visit) {
    if (x > 0)
        visit(at - 1);
    if (x + 1 < width)
        visit(at + 1);
    if (y > 0)
        visit(at - std::size_t(width));
    if (y + 1 < height)
        visit(at + std::size_t(width));
}

} // namespace

PageLayout PageLayout::of(const GrayImage &image, const std::vector<QRect> &windows,
                          Workspace &workspace, const std::vector<QRect> *interest) {
    PageLayout layout;
    const int width = image.width;
    const int height = image.height;
    layout.m_width = width;
    layout.m_height = height;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    layout.m_owner = std::move(workspace.owner);
    layout.m_owner.assign(count, -1);
    if (count == 0)
        return layout;
    const std::uint8_t *pixels = image.pixels.data();

    // The window each pixel shows, the top-most covering it.
    std::vector<std::int16_t> &windowOf = workspace.windowOf;
    windowOf.clear();
    if (!windows.empty()) {
        windowOf.assign(count, -1);
        for (int index = int(std::min<std::size_t>(windows.size(), 30000)) - 1; index >= 0;
             --index) {
            const QRect rect = windows[std::size_t(index)].intersected(image.bounds());
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                std::fill_n(windowOf.begin() + std::ptrdiff_t(y) * width + rect.left(),
                            rect.width(), std::int16_t(index));
        }
    }
    auto sameWindow = [&](std::size_t a, std::size_t b) {
        return windowOf.empty() || windowOf[a] == windowOf[b];
    };

    // The windows to lay out (by index, plus one: 0 is the desktop around
    // them) and the part of the screen they cover; empty `wanted` for all.
    std::vector<char> wanted;
    QRect scope = image.bounds();
    if (interest && !windowOf.empty()) {
        const std::size_t windowCount = std::min<std::size_t>(windows.size(), 30000);
        // A window shows no text in the rectangles where what it shows
        // there is one flat shade, give or take a JPEG's ringing (a tile
        // reaching over its edge, a line erased): its grounds are not needed.
        std::vector<int> slot(windowCount + 1, -1);
        std::vector<std::array<int, 256>> shades;
        for (const QRect &rect : *interest) {
            const QRect cut = rect.intersected(image.bounds());
            for (int y = cut.top(); y <= cut.bottom(); ++y) {
                const std::int16_t *row = windowOf.data() + std::size_t(y) * width;
                const std::uint8_t *source = image.row(y);
                for (int x = cut.left(); x <= cut.right(); ++x) {
                    int &index = slot[std::size_t(row[x] + 1)];
                    if (index < 0) {
                        index = int(shades.size());
                        shades.emplace_back().fill(0);
                    }
                    ++shades[std::size_t(index)][source[x]];
                }
            }
        }
        wanted.assign(windowCount + 1, 0);
        for (std::size_t window = 0; window <= windowCount; ++window) {
            if (slot[window] < 0)
                continue;
            const auto &histogram = shades[std::size_t(slot[window])];
            const int common =
                int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
            int ink = 0;
            for (int shade = 0; shade < 256; ++shade) {
                if (std::abs(shade - common) >= inkDistance)
                    ink += histogram[std::size_t(shade)];
            }
            wanted[window] = ink >= minimumInkPixels;
        }
        scope = QRect();
        if (wanted[0]) {
            scope = image.bounds();
        } else {
            for (std::size_t index = 0; index < windowCount; ++index) {
                if (wanted[index + 1])
                    scope |= windows[index].intersected(image.bounds());
            }
        }
    }
    auto inScope = [&](std::size_t at) {
        return wanted.empty() || wanted[std::size_t(windowOf[at] + 1)];
    };
    layout.m_pixelsLaidOut = qint64(scope.width()) * scope.height();
    // Every pixel of the scope, row by row.
    auto forEachInScope = [&](auto &&visit) {
        for (int y = scope.top(); y <= scope.bottom(); ++y) {
            const std::size_t rowStart = std::size_t(y) * width;
            for (int x = scope.left(); x <= scope.right(); ++x)
                visit(rowStart + std::size_t(x), x, y);
        }
    };

    // Runs of one shade: each pixel gets the run it lies in.
    std::vector<std::int32_t> &run = workspace.run;
    run.assign(count, -1);
    struct Run {
        QRect box;
        qint64 pixels = 0;
        qint64 sum = 0;
        int seed = 0;
        std::size_t first = 0;
    };
    std::vector<Run> runs;
    // The fill's stack; empty again once every run is found, it becomes the
    // queue of the spread below.
    std::vector<std::uint32_t> &stack = workspace.pending;
    stack.clear();
    // Whether `to` joins the run of shade `seed` through its neighbour `from`.
    auto joins = [&](std::size_t from, std::size_t to, int seed) {
        if (run[to] >= 0 || !sameWindow(from, to))
            return false;
        const int shade = pixels[to];
        return std::abs(shade - int(pixels[from])) <= neighbourStep &&
               std::abs(shade - seed) <= shadeRange;
    };
    // Whether `at`, beside `at - 1` in its row, would be reached from it.
    auto linkedToLeft = [&](std::size_t at) {
        return sameWindow(at - 1, at) &&
               std::abs(int(pixels[at]) - int(pixels[at - 1])) <= neighbourStep;
    };
    // A run never leaves the window it starts in, so every run of a window
    // in scope lies in the scope. Each run is filled a row's stretch at a
    // time: every pixel it takes has all four neighbours looked at, so it
    // takes what a pixel-by-pixel fill would, at a fraction of the cost.
    forEachInScope([&](std::size_t start, int, int) {
        if (run[start] >= 0 || !inScope(start))
            return;
        const auto id = std::int32_t(runs.size());
        Run current;
        current.seed = pixels[start];
        current.first = start;
        int left = width, top = height, right = -1, bottom = -1;
        stack.push_back(std::uint32_t(start));
        while (!stack.empty()) {
            const std::size_t at = stack.back();
            stack.pop_back();
            if (run[at] >= 0)
                continue; // taken since by a stretch through it
            const int y = int(at / std::size_t(width));
            const std::size_t rowStart = std::size_t(y) * std::size_t(width);
            std::size_t first = at;
            std::size_t last = at;
            run[at] = id;
            while (first > rowStart && joins(first, first - 1, current.seed))
                run[--first] = id;
            while (last + 1 < rowStart + std::size_t(width) && joins(last, last + 1, current.seed))
                run[++last] = id;
            for (std::size_t taken = first; taken <= last; ++taken)
                current.sum += pixels[taken];
            current.pixels += qint64(last - first + 1);
            left = std::min(left, int(first - rowStart));
            right = std::max(right, int(last - rowStart));
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            // The row above or below: one seed for each stretch of pixels
            // joining this one, which its own fill then takes whole.
            auto seedRow = [&](std::ptrdiff_t offset) {
                bool stretch = false;
                for (std::size_t taken = first; taken <= last; ++taken) {
                    const auto next = std::size_t(std::ptrdiff_t(taken) + offset);
                    if (!joins(taken, next, current.seed)) {
                        stretch = false;
                        continue;
                    }
                    if (!stretch || !linkedToLeft(next))
                        stack.push_back(std::uint32_t(next));
                    stretch = true;
                }
            };
            if (y > 0)
                seedRow(-std::ptrdiff_t(width));
            if (y + 1 < height)
                seedRow(std::ptrdiff_t(width));
        }
        current.box = QRect(QPoint(left, top), QPoint(right, bottom));
        runs.push_back(current);
    });

    // Which runs hold a solid square: rows of the same run at least
    // `solidSide` long, stacked `solidSide` high.
    std::vector<char> solid(runs.size(), 0);
    {
        std::vector<int> across(std::size_t(width), 0);
        std::vector<int> down(std::size_t(width), 0);
        // Pixels out of scope belong to no run (-1), and never make one solid.
        for (int y = scope.top(); y <= scope.bottom(); ++y) {
            const std::int32_t *row = run.data() + std::size_t(y) * width;
            for (int x = scope.left(); x <= scope.right(); ++x) {
                across[std::size_t(x)] =
                    (x > scope.left() && row[x - 1] == row[x]) ? across[std::size_t(x - 1)] + 1 : 1;
            }
            for (int x = scope.left(); x <= scope.right(); ++x) {
                if (across[std::size_t(x)] < solidSide || row[x] < 0) {
                    down[std::size_t(x)] = 0;
                    continue;
                }
                const bool continues = y > scope.top() &&
                                       row[x - std::ptrdiff_t(width)] == row[x] &&
                                       down[std::size_t(x)] > 0;
                down[std::size_t(x)] = continues ? down[std::size_t(x)] + 1 : 1;
                if (down[std::size_t(x)] >= solidSide)
                    solid[std::size_t(row[x])] = 1;
            }
        }
    }

    std::vector<std::int32_t> groundOfRun(runs.size(), -1);
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const Run &candidate = runs[index];
        if (!solid[index] || candidate.pixels < minimumGroundPixels)
            continue;
        groundOfRun[index] = std::int32_t(layout.m_grounds.size());
        Ground ground;
        ground.box = candidate.box;
        ground.pixels = candidate.pixels;
        ground.shade = int((candidate.sum + candidate.pixels / 2) / candidate.pixels);
        if (!windowOf.empty())
            ground.window = windowOf[candidate.first];
        layout.m_grounds.push_back(ground);
    }

    // Every other pixel belongs to the ground nearest to it (in steps within
    // its window): a letter to the ground around it, even one touching the
    // window's edge, rather than to the desktop beyond.
    std::vector<std::int32_t> &owner = layout.m_owner;
    std::vector<std::uint32_t> &queue = workspace.pending;
    queue.clear();
    queue.reserve(count);
    forEachInScope([&](std::size_t at, int, int) {
        if (run[at] >= 0)
            owner[at] = groundOfRun[std::size_t(run[at])];
    });
    // Only ground beside something else spreads: the queue starts with it,
    // in the order a queue of all ground would reach it.
    forEachInScope([&](std::size_t at, int x, int y) {
        if (owner[at] < 0)
            return;
        bool border = false;
        forEachNeighbour(at, x, y, width, height, [&](std::size_t next) {
            border = border || (owner[next] < 0 && sameWindow(at, next));
        });
        if (border)
            queue.push_back(std::uint32_t(at));
    });
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t at = queue[head];
        const int x = int(at % std::size_t(width));
        const int y = int(at / std::size_t(width));
        auto visit = [&](std::size_t next) {
            if (owner[next] >= 0 || !sameWindow(at, next))
                return;
            owner[next] = owner[at];
            queue.push_back(std::uint32_t(next));
        };
        forEachNeighbour(at, x, y, width, height, visit);
    }

    // How far each ground's text lies from its shade: the engine reads best
    // when the ink is black whatever its colour was.
    std::vector<std::array<int, 256>> distances(layout.m_grounds.size());
    for (auto &histogram : distances)
        histogram.fill(0);
    forEachInScope([&](std::size_t at, int, int) {
        if (owner[at] < 0)
            return;
        Ground &ground = layout.m_grounds[std::size_t(owner[at])];
        ++distances[std::size_t(owner[at])][std::size_t(std::abs(pixels[at] - ground.shade))];
    });
    for (std::size_t index = 0; index < layout.m_grounds.size(); ++index) {
        const auto &histogram = distances[index];
        int ink = 0;
        for (int distance = inkDistance; distance < 256; ++distance)
            ink += histogram[std::size_t(distance)];
        if (ink < minimumInkPixels)
            continue;
        // Not the farthest pixel: one stray pixel must not grey out the rest.
        int seen = 0;
        int span = 255;
        for (int distance = 255; distance >= inkDistance; --distance) {
            seen += histogram[std::size_t(distance)];
            if (seen * 20 >= ink) {
                span = distance;
                break;
            }
        }
        layout.m_grounds[index].inkSpan = std::max(span, inkDistance + 8);
    }

    // Pages: every large ground, and every small one outside all of them;
    // a small ground inside large ones joins the smallest of them.
    std::vector<Ground> &grounds = layout.m_grounds;
    auto isLarge = [](const Ground &ground) {
        return ground.box.width() >= pageSide && ground.box.height() >= pageSide;
    };
    for (Ground &ground : grounds) {
        if (isLarge(ground))
            ground.page = int(layout.m_pages.size());
        if (ground.page >= 0)
            layout.m_pages.push_back(QRect());
    }
    for (Ground &ground : grounds) {
        if (isLarge(ground))
            continue;
        const Ground *around = nullptr;
        for (const Ground &other : grounds) {
            if (!isLarge(other) || other.window != ground.window || !other.box.contains(ground.box))
                continue;
            if (!around || qint64(other.box.width()) * other.box.height() <
                               qint64(around->box.width()) * around->box.height())
                around = &other;
        }
        if (around) {
            ground.page = around->page;
        } else {
            ground.page = int(layout.m_pages.size());
            layout.m_pages.push_back(QRect());
        }
    }
    layout.m_pageHasText.assign(layout.m_pages.size(), 0);
    for (const Ground &ground : grounds) {
        if (ground.inkSpan > 0)
            layout.m_pageHasText[std::size_t(ground.page)] = 1;
    }
    // A page's box holds every pixel it owns, also letters its grounds do
    // not surround (at a window's very edge).
    std::vector<int> left(layout.m_pages.size(), width), top(layout.m_pages.size(), height),
        right(layout.m_pages.size(), -1), bottom(layout.m_pages.size(), -1);
    forEachInScope([&](std::size_t at, int x, int y) {
        if (owner[at] < 0)
            return;
        const auto page = std::size_t(grounds[std::size_t(owner[at])].page);
        left[page] = std::min(left[page], x);
        right[page] = std::max(right[page], x);
        top[page] = std::min(top[page], y);
        bottom[page] = std::max(bottom[page], y);
    });
    for (std::size_t page = 0; page < layout.m_pages.size(); ++page)
        layout.m_pages[page] =
            QRect(QPoint(left[page], top[page]), QPoint(right[page], bottom[page]));
    return layout;
}

void PageLayout::recycle(Workspace &workspace) && {
    workspace.owner = std::move(m_owner);
    m_owner.clear();
    m_width = 0;
    m_height = 0;
}

int PageLayout::pageAt(QPoint point) const {
    if (point.x() < 0 || point.y() < 0 || point.x() >= m_width || point.y() >= m_height)
        return -1;
    const std::int32_t ground = m_owner[std::size_t(point.y()) * m_width + point.x()];
    return ground < 0 ? -1 : m_grounds[std::size_t(ground)].page;
}

std::vector<int> PageLayout::pagesWithInkIn(const GrayImage &image, const QRect &tile) const {
    std::vector<int> found;
    const QRect cut = tile.intersected(QRect(0, 0, m_width, m_height));
    for (int y = cut.top(); y <= cut.bottom(); ++y) {
        const std::uint8_t *source = image.row(y);
        const std::int32_t *owners = m_owner.data() + std::size_t(y) * m_width;
        for (int x = cut.left(); x <= cut.right(); ++x) {
            if (owners[x] < 0)
                continue;
            const Ground &ground = m_grounds[std::size_t(owners[x])];
            if (ground.inkSpan == 0 || std::abs(int(source[x]) - ground.shade) < inkDistance)
                continue;
            if (std::find(found.begin(), found.end(), ground.page) == found.end())
                found.push_back(ground.page);
        }
    }
    return found;
}

GrayImage PageLayout::sheet(const GrayImage &image, int page, const QRect &area,
                            int padding) const {
    const QRect cut = area.intersected(QRect(0, 0, m_width, m_height));
    GrayImage sheet;
    sheet.width = cut.width() + 2 * padding;
    sheet.height = cut.height() + 2 * padding;
    sheet.pixels.assign(std::size_t(sheet.width) * sheet.height, 255);
    for (int y = cut.top(); y <= cut.bottom(); ++y) {
        const std::uint8_t *source = image.row(y);
        const std::int32_t *owners = m_owner.data() + std::size_t(y) * m_width;
        std::uint8_t *target = sheet.row(y - cut.top() + padding) + padding - cut.left();
        for (int x = cut.left(); x <= cut.right(); ++x) {
            if (owners[x] < 0)
                continue;
            const Ground &ground = m_grounds[std::size_t(owners[x])];
            if (ground.page != page || ground.inkSpan == 0)
                continue;
            const int distance = std::abs(int(source[x]) - ground.shade);
            target[x] =
                std::uint8_t(255 - std::clamp((distance - 8) * 255 / (ground.inkSpan - 8), 0, 255));
        }
    }
    return sheet;
}

} // namespace kestrova::textindex
