#pragma once

#include "foundation/Result.h"

#include <QtGlobal>

#include <cstddef>
#include <memory>

namespace kestrova {

// An anonymous shared memory file and its mapping, for the compositor to
// copy a screen into. Unmapped and closed with the last owner, which may be
// a Frame still being encoded long after the compositor is done with it.
class SharedMemory {
public:
    static Result<std::shared_ptr<SharedMemory>> make(std::size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;

    int fd() const { return m_fd; }
    uchar *data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    SharedMemory(int fd, uchar *data, std::size_t size)
        : m_fd(fd)
        , m_data(data)
        , m_size(size) {}
    int m_fd;
    uchar *m_data;
    std::size_t m_size;
};

} // namespace kestrova
