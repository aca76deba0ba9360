#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vire::test {

// Sets an environment variable, or clears it for null, and puts the old value back at the end of
// the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        assign(value);
    }
    ~ScopedEnv() { assign(saved_ ? saved_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void assign(const char* value) {
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> saved_;
};

} // namespace vire::test
