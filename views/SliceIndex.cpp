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
    m_removedWhileLoading.clear();
    m_keys = store.sliceKeys(since);
}

void SliceIndex::beginLoad(std::optional<qint64> since) {
    m_since = since;
    m_loading = true;
    m_keptAside.clear();
    m_removedWhileLoading.clear();
    m_keys.clear();
}

std::size_t SliceIndex::adopt(PersistenceController::SliceKeySnapshot snapshot) {
    m_loading = false;
    m_keys = std::move(snapshot.keys);
    std::vector<Key> aside = std::move(m_keptAside);
    m_keptAside.clear();
    // The read may have started before a deletion.
    const std::vector<qint64> removed = std::move(m_removedWhileLoading);
    m_removedWhileLoading.clear();
    if (!removed.empty()) {
        std::erase_if(m_keys, [&](const Key &key) {
            return std::binary_search(removed.begin(), removed.end(), key.id);
        });
    }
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

std::size_t SliceIndex::remove(const std::vector<qint64> &ids) {
    std::vector<qint64> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    auto doomed = [&](const Key &key) {
        return std::binary_search(sorted.begin(), sorted.end(), key.id);
    };
    std::erase_if(m_keptAside, doomed);
    if (m_loading) {
        m_removedWhileLoading.insert(m_removedWhileLoading.end(), sorted.begin(), sorted.end());
        std::sort(m_removedWhileLoading.begin(), m_removedWhileLoading.end());
    }
    return std::erase_if(m_keys, doomed);
}

} // namespace kestrova
