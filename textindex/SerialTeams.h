#pragma once

#include <cstdint>

namespace kestrova::textindex {

// While one lives on a thread, the OpenMP parallel regions that the
// recognition engine starts on that thread run as plain calls.
//
// The engine is built with OpenMP and opens a parallel region for every step
// of its line network. The reader gives it one thread (a background reader
// must not spin a team of them), but a one-thread region still costs the
// OpenMP runtime an allocation, a barrier and a wake-up system call: about
// 700,000 of them for a few minutes of a desktop, a sixth of the reader's
// CPU. Regions started anywhere else in the process, on any other thread, go
// to the OpenMP runtime as they always would.
class SerialTeams {
public:
    SerialTeams();
    ~SerialTeams();
    SerialTeams(const SerialTeams &) = delete;
    SerialTeams &operator=(const SerialTeams &) = delete;

    // Parallel regions run as plain calls on this thread so far.
    static std::uint64_t regionsRunInline();
};

} // namespace kestrova::textindex
