#pragma once

#include <atomic>

namespace kestrova {

// Whether the user asked to stop the movie being written: raised by every
// "stopMovieExport" notification (the sheet's stop button, a closed sheet),
// read by the composition before each frame, and cleared when a composition
// starts, so a request that came before it is not held against it. One per
// process; any thread.
class ExportStop {
public:
    // Made on first use, observing from then on; never destroyed, since an
    // export worker may still read it while the process ends.
    static ExportStop &instance();

    bool isRequested() const { return m_requested.load(); }
    void request() { m_requested.store(true); }
    void clear() { m_requested.store(false); }

private:
    ExportStop();
    std::atomic<bool> m_requested{false};
};

} // namespace kestrova
