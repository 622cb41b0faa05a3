#include "SliceIndex.h"

#include <algorithm>

namespace kestrova {

void SliceIndex::setSpans(std::vector<Span> spans) {
    m_spans = std::move(spans);
    m_ends.resize(m_spans.size());
    qint64 total = 0;
    for (std::size_t k = 0; k < m_spans.size(); ++k) {
        total += m_spans[k].count;
        m_ends[k] = total;
    }
}

void SliceIndex::load(PersistenceController &store, std::optional<qint64> since) {
    m_since = since;
    m_loading = false;
    m_keptAside.clear();
    setSpans(store.sliceSpans(since));
}

void SliceIndex::beginLoad(std::optional<qint64> since) {
    m_since = since;
    m_loading = true;
    m_keptAside.clear();
    setSpans({});
}

std::size_t SliceIndex::adopt(PersistenceController::SliceSpanSnapshot snapshot) {
    m_loading = false;
    setSpans(std::move(snapshot.spans));
    std::vector<Kept> aside = std::move(m_keptAside);
    m_keptAside.clear();
    std::size_t added = 0;
    for (const Kept &kept : aside) {
        // Saved before the read began: already counted.
        if (kept.id <= snapshot.newestId)
            continue;
        add(kept.timestamp);
        ++added;
    }
    return added;
}

void SliceIndex::add(std::optional<qint64> timestamp) {
    const qint64 key = PersistenceController::spanOf(timestamp);
    // New captures nearly always fall in the newest span; anything else (a
    // clock set back) goes to its sorted place and moves the totals after it.
    auto it = std::lower_bound(m_spans.begin(), m_spans.end(), key,
                               [](const Span &span, qint64 k) { return span.span < k; });
    const auto k = std::size_t(it - m_spans.begin());
    if (it == m_spans.end() || it->span != key) {
        m_spans.insert(it, Span{key, 0});
        m_ends.insert(m_ends.begin() + qsizetype(k), k == 0 ? 0 : m_ends[k - 1]);
    }
    ++m_spans[k].count;
    for (std::size_t j = k; j < m_ends.size(); ++j)
        ++m_ends[j];
}

std::size_t SliceIndex::insert(const std::vector<Slice> &inserted) {
    std::size_t added = 0;
    for (const Slice &slice : inserted) {
        if (m_since && (!slice.timestamp || *slice.timestamp < *m_since))
            continue;
        if (m_loading) {
            m_keptAside.push_back(Kept{slice.id, slice.timestamp});
            continue;
        }
        add(slice.timestamp);
        ++added;
    }
    return added;
}

std::optional<Slice> SliceIndex::at(PersistenceController &store, std::size_t position) const {
    // The first span whose end lies past the position holds it.
    const auto it = std::upper_bound(m_ends.begin(), m_ends.end(), qint64(position));
    if (it == m_ends.end())
        return std::nullopt;
    const auto k = std::size_t(it - m_ends.begin());
    const qint64 before = k == 0 ? 0 : m_ends[k - 1];
    return store.sliceInSpan(m_spans[k].span, m_since, qint64(position) - before);
}

} // namespace kestrova
