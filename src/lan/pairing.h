// A phone that is not paired yet asks with "POST /lan/pair" and waits while the PC user decides.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/json.h"
#include "config/times.h"

namespace vire {

// Carries the user's decision to the waiting handler; room for one value, so deciding never
// blocks.
struct PairAnswer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> allow;
};

struct PairRequest {
    std::string id; // names the request in Decide
    std::string name;
    std::string code;
    std::string ip;
    Time at = zeroTime;
    bool usb = false;
    // Not shown:
    std::string deviceID;
    std::shared_ptr<PairAnswer> answer;
};

OrderedJson pairRequestJson(const PairRequest& r);

// What the phone's body says, cleaned; nothing when it breaks the rules.
struct PairBody {
    std::string deviceId, name, code;
};
std::optional<PairBody> parsePairBody(const std::string& body);

} // namespace vire
