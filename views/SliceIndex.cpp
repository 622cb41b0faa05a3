#include "SliceIndex.h"

#include <algorithm>

namespace kestrova {

namespace {
// The store's ascending order: no timestamp first, then by time, then by id.
bool before(const SliceIndex::Key &a, const SliceIndex::Key &b) {
    if (a.timestamp.has_value() != b.timestamp.has_value())
        return !a.timestamp.has_value();
    if (a.timestamp && *a.timestamp != *b.timestamp)
        return *a.timestamp < *b.timestamp;
    return a.id < b.id;
}
} // namespace

void SliceIndex::load(PersistenceController &store, std::optional<qint64> since) {
    m_since = since;
    m_loading = false;
    m_keptAside.clear();
    m_keys = store.sliceKeys(since);
}

void SliceIndex::beginLoad(std::optional<qint64> since) {
    m_since = since;
    m_loading = true;
    m_keptAside.clear();
    m_keys.clear();
}

std::size_t SliceIndex::adopt(PersistenceController::SliceKeySnapshot snapshot) {
    m_loading = false;
    m_keys = std::move(snapshot.keys);
    std::vector<Key> aside = std::move(m_keptAside);
    m_keptAside.clear();
    std::size_t added = 0;
    for (const Key &key : aside) {
        // Saved before the read began: already among the keys.
        if (key.id <= snapshot.newestId)
            continue;
        insertKey(key);
        ++added;
    }
    return added;
}

void SliceIndex::insertKey(const Key &key) {
    // New captures are nearly always the newest; anything else (a clock set
    // back) goes to its sorted place.
    if (m_keys.empty() || !before(key, m_keys.back()))
        m_keys.push_back(key);
    else
        m_keys.insert(std::upper_bound(m_keys.begin(), m_keys.end(), key, before), key);
}

std::size_t SliceIndex::insert(const std::vector<Slice> &inserted) {
    std::size_t added = 0;
    for (const Slice &slice : inserted) {
        if (m_since && (!slice.timestamp || *slice.timestamp < *m_since))
            continue;
        const Key key{slice.id, slice.timestamp};
        if (m_loading) {
            m_keptAside.push_back(key);
            continue;
        }
        insertKey(key);
        ++added;
    }
    return added;
}

} // namespace kestrova
