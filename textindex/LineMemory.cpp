#include "textindex/LineMemory.h"

#include <algorithm>
#include <cstdlib>

namespace kestrova::textindex {

namespace {

// The cores of letters: what a JPEG's noise does not move.
constexpr int inkLevel = 128;
// Rows of ink this close belong to one strip (the dot over an i, an accent).
constexpr int joinGap = 2;
// Smaller than this both ways: a speck, not a letter.
constexpr int smallestStrip = 4;
// How far the same letters may lie from where they were remembered (whole
// pixels; the JPEG's noise moves the edge of a strip's ink by one).
constexpr int slack = 2;
// The same pixels: no pixel differs by more than a letter's edge can shift
// under a JPEG's noise, and they differ little on average. A changed glyph
// differs by far more than this in its strokes.
constexpr int largestDifference = 112;
constexpr int averageDifference = 12;

std::uint8_t pixelAt(const GrayImage &sheet, int x, int y) {
    if (x < 0 || y < 0 || x >= sheet.width || y >= sheet.height)
        return 255;
    return sheet.row(y)[x];
}

// Whether `kept` (a region `size` large, `origin` its top left on `sheet`)
// shows the pixels there.
bool samePixels(const GrayImage &sheet, QPoint origin, QSize size,
                const std::vector<std::uint8_t> &kept) {
    qint64 total = 0;
    const std::uint8_t *stored = kept.data();
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x, ++stored) {
            const int difference =
                std::abs(int(pixelAt(sheet, origin.x() + x, origin.y() + y)) - int(*stored));
            if (difference > largestDifference)
                return false;
            total += difference;
        }
    }
    return total <= qint64(averageDifference) * size.width() * size.height();
}

} // namespace

std::vector<QRect> LineMemory::stripsOf(const GrayImage &sheet) {
    std::vector<QRect> strips;
    int top = -1, bottom = -1, left = sheet.width, right = -1;
    auto close = [&] {
        const QRect strip(QPoint(left, top), QPoint(right, bottom));
        if (top >= 0 && (strip.width() >= smallestStrip || strip.height() >= smallestStrip))
            strips.push_back(strip);
        top = bottom = -1;
        left = sheet.width;
        right = -1;
    };
    for (int y = 0; y < sheet.height; ++y) {
        const std::uint8_t *row = sheet.row(y);
        int first = -1, last = -1;
        for (int x = 0; x < sheet.width; ++x) {
            if (row[x] < inkLevel) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first < 0)
            continue;
        if (top >= 0 && y - bottom - 1 > joinGap)
            close();
        if (top < 0)
            top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    close();
    return strips;
}

std::optional<std::vector<RecognizedLine>> LineMemory::recall(const GrayImage &sheet,
                                                              const QRect &strip) {
    for (int height = strip.height() - slack; height <= strip.height() + slack; ++height) {
        const auto found = m_entries.find(height);
        if (found == m_entries.end())
            continue;
        for (Entry &entry : found->second) {
            if (std::abs(entry.size.width() - strip.width()) > slack)
                continue;
            const QSize region = entry.size + QSize(2 * margin, 2 * margin);
            for (int dy = -slack; dy <= slack; ++dy) {
                for (int dx = -slack; dx <= slack; ++dx) {
                    // The remembered ink's top left lies here; the region
                    // compared must hold all of this strip's ink.
                    const QPoint at = strip.topLeft() + QPoint(dx, dy);
                    const QRect compared(at - QPoint(margin, margin), region);
                    if (!compared.contains(strip) ||
                        !samePixels(sheet, compared.topLeft(), region, entry.pixels))
                        continue;
                    entry.used = ++m_clock;
                    std::vector<RecognizedLine> lines = entry.lines;
                    for (RecognizedLine &line : lines)
                        line.box.translate(dx, dy);
                    return lines;
                }
            }
        }
    }
    return std::nullopt;
}

void LineMemory::remember(const GrayImage &sheet, const QRect &strip,
                          std::vector<RecognizedLine> lines) {
    Entry entry;
    entry.size = strip.size();
    const QRect region = strip.adjusted(-margin, -margin, margin, margin);
    entry.pixels.reserve(std::size_t(region.width()) * std::size_t(region.height()));
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x)
            entry.pixels.push_back(pixelAt(sheet, x, y));
    }
    entry.lines = std::move(lines);
    entry.used = ++m_clock;
    m_bytes += entry.pixels.size();
    m_entries[strip.height()].push_back(std::move(entry));
    while (m_bytes > budgetBytes)
        evict();
}

void LineMemory::evict() {
    // The least recently used strip; a scan is cheap beside one recognition.
    auto bucket = m_entries.end();
    std::size_t index = 0;
    std::uint64_t oldest = UINT64_MAX;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            if (it->second[i].used < oldest) {
                oldest = it->second[i].used;
                bucket = it;
                index = i;
            }
        }
    }
    if (bucket == m_entries.end()) {
        m_bytes = 0;
        return;
    }
    m_bytes -= bucket->second[index].pixels.size();
    bucket->second.erase(bucket->second.begin() + std::ptrdiff_t(index));
    if (bucket->second.empty())
        m_entries.erase(bucket);
}

} // namespace kestrova::textindex
