#include "textindex/SerialTeams.h"

#include <dlfcn.h>

#include <vector>

// The OpenMP runtime's entry points that the engine's parallel regions call
// (GCC's ABI). Defined here, in the program, they come before the runtime's
// own in the dynamic linker's search: a region started under a SerialTeams
// runs its body right here, any other is handed on to the runtime.
extern "C" {
void GOMP_parallel(void (*body)(void *), void *data, unsigned threads, unsigned flags);
void GOMP_parallel_sections(void (*body)(void *), void *data, unsigned threads, unsigned count,
                            unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
}

namespace kestrova::textindex {

namespace {

using Parallel = void (*)(void (*)(void *), void *, unsigned, unsigned);
using ParallelSections = void (*)(void (*)(void *), void *, unsigned, unsigned, unsigned);
using SectionsNext = unsigned (*)();
using SectionsEnd = void (*)();

// The runtime's own entry points, at the versions the engine was built
// against.
struct Runtime {
    Parallel parallel = nullptr;
    ParallelSections parallelSections = nullptr;
    SectionsNext sectionsNext = nullptr;
    SectionsEnd sectionsEnd = nullptr;
};

const Runtime &runtime() {
    static const Runtime found = [] {
        Runtime r;
        r.parallel = reinterpret_cast<Parallel>(dlvsym(RTLD_NEXT, "GOMP_parallel", "GOMP_4.0"));
        r.parallelSections = reinterpret_cast<ParallelSections>(
            dlvsym(RTLD_NEXT, "GOMP_parallel_sections", "GOMP_4.0"));
        r.sectionsNext =
            reinterpret_cast<SectionsNext>(dlvsym(RTLD_NEXT, "GOMP_sections_next", "GOMP_1.0"));
        r.sectionsEnd = reinterpret_cast<SectionsEnd>(
            dlvsym(RTLD_NEXT, "GOMP_sections_end_nowait", "GOMP_1.0"));
        return r;
    }();
    return found;
}

// This thread's state; a region inside a region nests.
struct Inline {
    int depth = 0; // SerialTeams alive on this thread
    std::uint64_t regions = 0;
    // The sections of each inline `parallel sections` region being run, the
    // innermost last: how many there are and the next one to hand out.
    struct Sections {
        unsigned count = 0;
        unsigned next = 1;
    };
    std::vector<Sections> sections;
};

thread_local Inline state;

} // namespace

SerialTeams::SerialTeams() {
    ++state.depth;
}

SerialTeams::~SerialTeams() {
    --state.depth;
}

std::uint64_t SerialTeams::regionsRunInline() {
    return state.regions;
}

} // namespace kestrova::textindex

using kestrova::textindex::runtime;
using kestrova::textindex::state;

// A team of one thread: the body runs once, as thread 0 of 1 (outside a team
// the runtime answers just that to omp_get_thread_num and
// omp_get_num_threads, so the body shares out all of its work to itself).
void GOMP_parallel(void (*body)(void *), void *data, unsigned threads, unsigned flags) {
    if (state.depth == 0 && runtime().parallel) {
        runtime().parallel(body, data, threads, flags);
        return;
    }
    ++state.regions;
    body(data);
}

void GOMP_parallel_sections(void (*body)(void *), void *data, unsigned threads, unsigned count,
                            unsigned flags) {
    if (state.depth == 0 && runtime().parallelSections) {
        runtime().parallelSections(body, data, threads, count, flags);
        return;
    }
    ++state.regions;
    state.sections.push_back({count, 1});
    body(data);
    state.sections.pop_back();
}

// Section numbers count from 1; 0 says none is left.
unsigned GOMP_sections_next() {
    if (state.sections.empty())
        return runtime().sectionsNext ? runtime().sectionsNext() : 0;
    auto &current = state.sections.back();
    return current.next <= current.count ? current.next++ : 0;
}

void GOMP_sections_end_nowait() {
    if (state.sections.empty() && runtime().sectionsEnd)
        runtime().sectionsEnd();
}
