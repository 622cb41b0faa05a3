#pragma once

#include "store/PersistenceController.h"

#include <optional>
#include <vector>

namespace kestrova {

// Positions in one range of captures, in ascending time order, without
// holding the captures: the range is kept as the store's per-hour counts
// (a few thousand numbers for years of recording), so position i is found by
// a binary search over the counts and one short read of the store inside
// that hour. Reads the counts once per range; afterwards it is extended from
// the slices the store reports as inserted.
class SliceIndex {
public:
    using Span = PersistenceController::SliceSpan;

    // Replaces the contents with the captures at or after `since` (all without).
    void load(PersistenceController &store, std::optional<qint64> since);
    // The same in two steps, for a read made elsewhere: until adopt(), the
    // index is empty and keeps inserted slices of the range aside.
    void beginLoad(std::optional<qint64> since);
    // Takes the counts read since beginLoad(), then adds the slices kept
    // aside that the read did not see. Answers how many of those were added.
    std::size_t adopt(PersistenceController::SliceSpanSnapshot snapshot);
    bool isLoading() const { return m_loading; }

    // Adds the inserted slices that belong to the range. Answers how many
    // were added (none while loading: they are kept aside).
    std::size_t insert(const std::vector<Slice> &inserted);

    std::size_t size() const { return m_ends.empty() ? 0 : std::size_t(m_ends.back()); }
    bool isEmpty() const { return size() == 0; }
    // The capture at `position` (0 is the oldest); `position` must be below
    // size(). Nothing when the store no longer holds it.
    std::optional<Slice> at(PersistenceController &store, std::size_t position) const;
    std::optional<qint64> since() const { return m_since; }

private:
    struct Kept {
        qint64 id;
        std::optional<qint64> timestamp;
    };
    void setSpans(std::vector<Span> spans);
    void add(std::optional<qint64> timestamp);

    std::optional<qint64> m_since;
    std::vector<Span> m_spans;
    // m_ends[k]: positions before the end of span k (running total of counts).
    std::vector<qint64> m_ends;
    bool m_loading = false;
    std::vector<Kept> m_keptAside;
};

} // namespace kestrova
