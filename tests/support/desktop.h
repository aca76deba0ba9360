#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/process.h"

namespace vire::test {

// A message bus of the test's own on a socket in folder; ends with the object.
struct PrivateBus {
    explicit PrivateBus(const std::string& folder, const std::string& name = "bus");
    // Services the bus started (the accessibility bus and its registry among them) can outlive
    // it and hold CTest's output pipe open: they end with it.
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address;
    std::unique_ptr<Process> daemon;
};

// A virtual X display and a session bus of the test's own, so programs under test never reach
// the machine's desktop; both end with the object.
struct PrivateDesktop {
    explicit PrivateDesktop(const std::string& folder);
    // DISPLAY, the session bus and no accessibility bridge, to add to a program's environment.
    std::map<std::string, std::string> env() const;

    std::unique_ptr<Process> xserver; // before display, which starts it
    std::string display;
    PrivateBus bus;
};

// Runs a program to its end and gives what it wrote to standard output.
std::string outputOf(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env);
// Runs a program with input on its standard input (output discarded: a program that stays in the
// background must not hold a pipe of ours); gives its exit status.
int runWithInput(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& input);

} // namespace vire::test
