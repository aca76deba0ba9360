#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vire::test {

// A private message bus with a stand-in logind on it, set as this process's system bus, so that
// lock and suspend never reach the real machine.
class FakeLogind {
  public:
    explicit FakeLogind(const std::string& folder);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Makes Session.Lock answer with this D-Bus error instead of succeeding.
    void failLockWith(const std::string& name, const std::string& message);
    struct Call {
        std::string method; // "GetSessionByPID", "Lock" or "Suspend"
        std::string detail; // the pid, the session path or the interactive flag
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Call> calls();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vire::test
