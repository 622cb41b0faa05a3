#pragma once

#include "foundation/Result.h"

#include <QString>

#include <optional>

namespace kestrova {

// One recorder per index at a time. The desktop app and `kestrova record`
// each hold this lock while they run; a second one is refused. The lock is an
// flock(2) on $XDG_DATA_HOME/Kestrova/recorder.lock, beside the index, so it
// goes away with the process however it ends.
class RecorderLock {
public:
    enum class Role { desktopApp, terminalRecorder };

    struct Holder {
        qint64 pid = 0;
        QString role; // "desktop app" or "terminal recorder"
        QString description() const;
    };

    // Takes the lock, or answers who holds it in `holder` (when known). When
    // the lock file itself cannot be made (a read-only data folder), nobody
    // holds it: `problem` says why instead.
    static std::optional<RecorderLock> acquire(Role role, std::optional<Holder> *holder = nullptr,
                                               std::optional<Failure> *problem = nullptr);
    static QString lockFilePath();
    // $XDG_RUNTIME_DIR/kestrova: where this session's app listens for a
    // second start.
    static QString runtimeFolder();

    RecorderLock(RecorderLock &&other) noexcept;
    RecorderLock &operator=(RecorderLock &&other) noexcept;
    RecorderLock(const RecorderLock &) = delete;
    RecorderLock &operator=(const RecorderLock &) = delete;
    ~RecorderLock();

private:
    explicit RecorderLock(int fd)
        : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace kestrova
