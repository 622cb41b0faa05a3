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
    // The same in two steps, for a read made elsewhere: until adopt(), the
    // index is empty and keeps inserted slices of the range aside.
    void beginLoad(std::optional<qint64> since);
    // Takes the keys read since beginLoad(), then adds the slices kept aside
    // that the read did not see. Answers how many of those were added.
    std::size_t adopt(PersistenceController::SliceKeySnapshot snapshot);
    bool isLoading() const { return m_loading; }

    // Adds the inserted slices that belong to the range, in order. Answers how
    // many were added (none while loading: they are kept aside).
    std::size_t insert(const std::vector<Slice> &inserted);
    // Drops the deleted slices, also from a read still under way. Answers
    // how many keys it removed.
    std::size_t remove(const std::vector<qint64> &ids);

    std::size_t size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.empty(); }
    // Position 0 is the oldest capture. `position` must be below size().
    const Key &at(std::size_t position) const { return m_keys[position]; }
    std::optional<qint64> since() const { return m_since; }

private:
    void insertKey(const Key &key);

    std::optional<qint64> m_since;
    std::vector<Key> m_keys;
    bool m_loading = false;
    std::vector<Key> m_keptAside;
    std::vector<qint64> m_removedWhileLoading; // sorted
};

} // namespace kestrova
