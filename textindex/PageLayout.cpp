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
                          Workspace &workspace) {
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
    for (std::size_t start = 0; start < count; ++start) {
        if (run[start] >= 0)
            continue;
        const auto id = std::int32_t(runs.size());
        Run current;
        current.seed = pixels[start];
        current.first = start;
        int left = width, top = height, right = -1, bottom = -1;
        run[start] = id;
        stack.push_back(std::uint32_t(start));
        while (!stack.empty()) {
            const std::size_t at = stack.back();
            stack.pop_back();
            const int x = int(at % std::size_t(width));
            const int y = int(at / std::size_t(width));
            const int value = pixels[at];
            ++current.pixels;
            current.sum += value;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            auto visit = [&](std::size_t next) {
                if (run[next] >= 0 || !sameWindow(at, next))
                    return;
                const int shade = pixels[next];
                if (std::abs(shade - value) > neighbourStep ||
                    std::abs(shade - current.seed) > shadeRange)
                    return;
                run[next] = id;
                stack.push_back(std::uint32_t(next));
            };
            forEachNeighbour(at, x, y, width, height, visit);
        }
        current.box = QRect(QPoint(left, top), QPoint(right, bottom));
        runs.push_back(current);
    }

    // Which runs hold a solid square: rows of the same run at least
    // `solidSide` long, stacked `solidSide` high.
    std::vector<char> solid(runs.size(), 0);
    {
        std::vector<int> across(std::size_t(width), 0);
        std::vector<int> down(std::size_t(width), 0);
        for (int y = 0; y < height; ++y) {
            const std::int32_t *row = run.data() + std::size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                across[std::size_t(x)] =
                    (x > 0 && row[x - 1] == row[x]) ? across[std::size_t(x - 1)] + 1 : 1;
            }
            for (int x = 0; x < width; ++x) {
                if (across[std::size_t(x)] < solidSide) {
                    down[std::size_t(x)] = 0;
                    continue;
                }
                const bool continues =
                    y > 0 && row[x - std::ptrdiff_t(width)] == row[x] && down[std::size_t(x)] > 0;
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
    for (std::size_t at = 0; at < count; ++at) {
        owner[at] = groundOfRun[std::size_t(run[at])];
        if (owner[at] >= 0)
            queue.push_back(std::uint32_t(at));
    }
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
    for (std::size_t at = 0; at < count; ++at) {
        if (owner[at] < 0)
            continue;
        Ground &ground = layout.m_grounds[std::size_t(owner[at])];
        ++distances[std::size_t(owner[at])][std::size_t(std::abs(pixels[at] - ground.shade))];
    }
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
    for (int y = 0; y < height; ++y) {
        const std::int32_t *row = owner.data() + std::size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            if (row[x] < 0)
                continue;
            const auto page = std::size_t(grounds[std::size_t(row[x])].page);
            left[page] = std::min(left[page], x);
            right[page] = std::max(right[page], x);
            top[page] = std::min(top[page], y);
            bottom[page] = std::max(bottom[page], y);
        }
    }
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
