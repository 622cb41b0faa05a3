#include "export/FilmstripClaim.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

namespace kestrova {

namespace {
std::mutex claimMutex;
std::condition_variable claimReleased;
std::set<QString> claimedPaths;
} // namespace

FilmstripClaim FilmstripClaim::acquire(const QString &filmstripPath) {
    std::unique_lock lock(claimMutex);
    claimReleased.wait(lock, [&] { return !claimedPaths.contains(filmstripPath); });
    claimedPaths.insert(filmstripPath);
    return FilmstripClaim(filmstripPath);
}

FilmstripClaim::FilmstripClaim(FilmstripClaim &&other) noexcept
    : m_path(std::exchange(other.m_path, QString()))
    , m_file(std::move(other.m_file)) {}

FilmstripClaim &FilmstripClaim::operator=(FilmstripClaim &&other) noexcept {
    if (this != &other) {
        release();
        m_path = std::exchange(other.m_path, QString());
        m_file = std::move(other.m_file);
    }
    return *this;
}

FilmstripClaim::~FilmstripClaim() {
    release();
}

void FilmstripClaim::release() {
    if (m_path.isEmpty())
        return;
    {
        std::lock_guard lock(claimMutex);
        claimedPaths.erase(m_path);
    }
    m_path.clear();
    claimReleased.notify_all();
}

} // namespace kestrova
