#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vire::test {

// Descriptors that become the child's standard input, output and error; -1 keeps the test's own.
struct Redirect {
    int in = -1;
    int out = -1;
    int err = -1;
};

// A child process started with its own environment. Killed if still running when destroyed.
struct Process {
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            Redirect redirect = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void signal(int sig);
    // The exit status, or nothing when it did not end in time (or died from a signal: -signal).
    std::optional<int> wait(std::chrono::milliseconds limit);

    pid_t pid = -1;
    bool reaped = false;
    int exitStatus = 0;
};

// The path of the program under test (VIRE_BIN).
std::string vireBin();

// Polls until the predicate holds or the limit passes.
template <class F> bool eventually(F predicate, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts {
            0, 20'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

} // namespace vire::test
