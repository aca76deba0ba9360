// Small guards that run clean-up on every way out of a scope.
#pragma once

#include <unistd.h>
#include <utility>

namespace vire {

template <class F> struct ScopeExit {
    F f;
    explicit ScopeExit(F f) : f(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f(); }
};

// Owns a file descriptor; -1 owns nothing.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

} // namespace vire
