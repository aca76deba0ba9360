#pragma once

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/desktop.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls_client.h"

namespace vire::test {

// The program with HOME and the XDG folders inside a temporary folder, on a virtual display and
// a session bus of the test's own, in a network namespace of the test's own.
struct ProgramTest : ::testing::Test {
    TempDir home;
    std::string dataDir = home / "config/Vire";
    std::unique_ptr<PrivateDesktop> desktop;

    void SetUp() override {
        enterPrivateNetwork();
        desktop = std::make_unique<PrivateDesktop>(home.path);
    }

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> all{{"HOME", home.path},
                                               {"XDG_CONFIG_HOME", home / "config"},
                                               {"XDG_DATA_HOME", home / "data"},
                                               {"XDG_CACHE_HOME", home / "cache"},
                                               {"XDG_RUNTIME_DIR", home.path},
                                               {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        all.merge(desktop->env());
        return all;
    }
    // extraEnv adds to the environment and replaces what it names.
    std::unique_ptr<Process> start(std::vector<std::string> args,
                                   const std::map<std::string, std::string>& extraEnv = {},
                                   Redirect redirect = {}) {
        args.insert(args.begin(), vireBin());
        std::map<std::string, std::string> all = env();
        for (const auto& [name, value] : extraEnv)
            all[name] = value;
        return std::make_unique<Process>(args, all, redirect);
    }

    // Records the phone "phone1" ("Pixel") as paired, before the program starts.
    void pairPhone() {
        createDirs(dataDir);
        token = loadStore(dataDir)->AddDevice("phone1", "Pixel", "wifi").token;
    }
    // A request as that phone; nothing when the program does not answer.
    std::optional<Reply> call(std::string_view method, const std::string& target,
                              std::optional<std::string> body = std::nullopt) {
        TLSClient c(7071);
        c.send(request(method, target,
                       {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}},
                       std::move(body)));
        return c.read();
    }
    // Asks until the started program answers.
    bool serving() {
        return eventually([&] { return call("GET", "/api/ping").has_value(); },
                          std::chrono::seconds(20));
    }

    std::string token;
};

// The program running with the phone paired and serving; SIGTERM must end it cleanly.
struct PairedProgramTest : ProgramTest {
    std::unique_ptr<Process> program;

    void SetUp() override {
        ProgramTest::SetUp();
        pairPhone();
        program = start({});
        ASSERT_TRUE(serving());
    }
    void TearDown() override {
        if (!program) return;
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0);
    }
};

} // namespace vire::test
