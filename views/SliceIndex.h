#pragma once

#include "store/PersistenceController.h"

#include <optional>
#include <vector>

namespace kestrova {

// The captures of one range as (id, timestamp) keys in ascending time order,
// held in memory so that position i of a million captures is one array read.
// Reads the store once per range; afterwards it is extended from the slices
// the store reports as inserted.
class SliceIndex {
public:
    using Key = PersistenceController::SliceKey;

    // Replaces the contents with the keys at or after `since` (all without).
    void load(PersistenceController &store, std::optional<qint64> since);
    // Adds the inserted slices that belong to the range, in order. Answers how
    // many were added.
    std::size_t insert(const std::vector<Slice> &inserted);

    std::size_t size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.empty(); }
    // Position 0 is the oldest capture. `position` must be below size().
    const Key &at(std::size_t position) const { return m_keys[position]; }
    std::optional<qint64> since() const { return m_since; }

private:
    std::optional<qint64> m_since;
    std::vector<Key> m_keys;
};

} // namespace kestrova
