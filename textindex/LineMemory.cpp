#include "textindex/LineMemory.h"

#include <algorithm>
#include <cstdlib>

namespace kestrova::textindex {

namespace {

// The cores of letters: what a JPEG's noise does not move.
constexpr int inkLevel = 128;
// Rows of ink this close belong to one strip (the dot over an i, an accent).
constexpr int joinGap = 1;
// The same pixels: no pixel differs by more than a letter's edge can shift
// under a JPEG's noise, and they differ little on average. A changed glyph
// differs by far more than this in its strokes.
constexpr int largestDifference = 112;
constexpr int averageDifference = 12;

bool samePixels(const GrayImage &sheet, const QRect &strip, const std::vector<std::uint8_t> &kept) {
    const int width = strip.width();
    qint64 total = 0;
    const std::uint8_t *stored = kept.data();
    for (int y = strip.top(); y <= strip.bottom(); ++y, stored += width) {
        const std::uint8_t *row = sheet.row(y) + strip.left();
        for (int x = 0; x < width; ++x) {
            const int difference = std::abs(int(row[x]) - int(stored[x]));
            if (difference > largestDifference)
                return false;
            total += difference;
        }
    }
    return total <= qint64(averageDifference) * width * strip.height();
}

} // namespace

std::vector<QRect> LineMemory::stripsOf(const GrayImage &sheet) {
    std::vector<QRect> strips;
    int top = -1, bottom = -1, left = sheet.width, right = -1;
    auto close = [&] {
        if (top >= 0)
            strips.push_back(QRect(QPoint(left, top), QPoint(right, bottom)));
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
    const auto found = m_entries.find(keyOf(strip));
    if (found == m_entries.end())
        return std::nullopt;
    for (Entry &entry : found->second) {
        if (samePixels(sheet, strip, entry.pixels)) {
            entry.used = ++m_clock;
            return entry.lines;
        }
    }
    return std::nullopt;
}

void LineMemory::remember(const GrayImage &sheet, const QRect &strip,
                          std::vector<RecognizedLine> lines) {
    Entry entry;
    entry.pixels.reserve(std::size_t(strip.width()) * std::size_t(strip.height()));
    for (int y = strip.top(); y <= strip.bottom(); ++y) {
        const std::uint8_t *row = sheet.row(y) + strip.left();
        entry.pixels.insert(entry.pixels.end(), row, row + strip.width());
    }
    entry.lines = std::move(lines);
    entry.used = ++m_clock;
    m_bytes += entry.pixels.size();
    m_entries[keyOf(strip)].push_back(std::move(entry));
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
