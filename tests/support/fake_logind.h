#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vire::test {

// A private message bus with a stand-in logind on it, set as this process's system bus, so that
// lock and suspend never reach the real machine. It knows the sessions "1" (the one
// GetSessionByPID answers), "2" and "c3", and one user, whose display session is set by the test.
class FakeLogind {
  public:
    explicit FakeLogind(const std::string& folder);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // logind's object path of a session the stand-in knows.
    static std::string sessionPath(const std::string& id);

    // Makes the method ("Lock", "GetSessionByPID", …) answer with this D-Bus error.
    void failWith(const std::string& method, const std::string& name, const std::string& message);
    // The user's Display property names this session; "" (the start) means the user has none.
    void setDisplaySession(const std::string& id);

    struct Call {
        std::string method; // "GetSessionByPID", "GetSession", "GetUser", "Lock" or "Suspend"
        std::string detail; // the argument (pid, session id, uid, interactive flag), or for Lock
                            // the session path
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Call> calls();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vire::test
