// Linked into every program of a ThreadSanitizer build, and only there.
//
// QProcess starts a child with clone(CLONE_VM | CLONE_VFORK): until it execs,
// the child runs in our own memory. ThreadSanitizer's clone interceptor treats
// every clone as a fork and, in the child, does its after-fork bookkeeping for
// a process that had several threads: it stops following that thread's
// synchronisation, memory accesses and reports. In a child that shares our
// memory, that bookkeeping lands on the state of the thread that started the
// process, and stays there after the child has gone: from then on the
// sanitizer misses that thread's locks and hand-overs, so data it later hands
// to another thread under a mutex reads as a race, and its call stacks keep
// frames of the child.
//
// Here a child process that would share our memory gets a copy of it instead
// (a plain fork, as the sanitizer itself makes of vfork), so the bookkeeping
// stays in the child. A vfork-style child may only exec or exit, so it cannot
// tell the difference.

#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

namespace {

using Clone = int (*)(int (*)(void *), void *, int, void *, ...);

// The definition this one stands in front of: the sanitizer's, which in turn
// calls the C library's.
Clone nextClone() {
    static const Clone next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    return next;
}

} // namespace

extern "C" int clone(int (*function)(void *), void *stack, int flags, void *argument,
                     ...) noexcept {
    va_list rest;
    va_start(rest, argument);
    auto *parentTid = va_arg(rest, pid_t *);
    auto *tls = va_arg(rest, void *);
    auto *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    constexpr int vforkLike = CLONE_VM | CLONE_VFORK;
    if ((flags & vforkLike) == vforkLike)
        flags &= ~vforkLike;
    return nextClone()(function, stack, flags, argument, parentTid, tls, childTid);
}
