// The page harness (vire_ui_harness) as a child process, and one-off requests to it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/tls_client.h"

namespace vire::test {

struct UiHarness {
    std::unique_ptr<Process> process;
    int port = 0;       // where the page routes answer
    std::string prefix; // "/SECRET/", in front of every page route
};

// Starts the harness at program with the given environment and waits up to 20 seconds for the
// address it prints; nothing when none came.
std::optional<UiHarness> startUiHarness(const std::string& program,
                                        const std::map<std::string, std::string>& env);

// One request on a connection of its own.
std::optional<Reply> exchange(int port, std::string_view method, const std::string& target,
                              const std::map<std::string, std::string>& headers = {},
                              std::optional<std::string> body = std::nullopt);

} // namespace vire::test
