// "POST /api/power": lock the PC or put it to sleep.
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "server/api.h"

namespace vire {

namespace {
// Time for the reply to reach the phone before the network goes down.
constexpr auto suspendDelay = std::chrono::milliseconds(800);
} // namespace

void API::handlePower(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const std::string action = r.query("a");
    if (action == "lock") {
        hub.log("power", "%s locked the PC", caller.name);
        if (const std::string error = lockSession(); !error.empty())
            return http::writeError(w, 500, error);
        return http::writeOK(w);
    }
    if (action == "sleep") {
        hub.log("power", "%s put the PC to sleep", caller.name);
        http::writeOK(w);
        std::thread([] {
            std::this_thread::sleep_for(suspendDelay);
            suspendMachine();
        }).detach();
        return;
    }
    http::writeError(w, 500, "unknown action");
}

} // namespace vire
