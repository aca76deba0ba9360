#include "lan/pairing.h"

#include <sstream>

#include "config/config.h"
#include "config/guards.h"
#include "http/http.h"
#include "lan/lan.h"
#include "lan/session.h"
#include "server/hub.h"

namespace vire {

namespace {

constexpr size_t maxBody = 4096;
constexpr size_t maxDeviceId = 40;
constexpr size_t maxName = 60;
constexpr size_t maxCode = 8;
constexpr auto askSlice = std::chrono::milliseconds(200);

bool validDeviceId(const std::string& id) {
    if (id.empty() || id.size() > maxDeviceId) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The length of a white-space character at the start of s (ASCII and the Unicode spaces), or 0.
size_t spaceAt(std::string_view s) {
    static constexpr std::string_view wide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                "\u2029", "\u202f", "\u205f", "\u3000"};
    if (!s.empty() && (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r'))) return 1;
    for (std::string_view w : wide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::string trimSpace(std::string_view s) {
    while (size_t n = spaceAt(s))
        s.remove_prefix(n);
    for (size_t end = s.size(); end > 0;) {
        // Step back over one UTF-8 character and see whether it is a space.
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            --start;
        if (spaceAt(s.substr(start, end - start)) != end - start) break;
        s = s.substr(0, start);
        end = start;
    }
    return std::string(s);
}

// A string field may be absent or null; any other type spoils the whole body.
bool readField(const Json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

} // namespace

OrderedJson pairRequestJson(const PairRequest& r) {
    return {{"id", r.id}, {"name", r.name},          {"code", r.code},
            {"ip", r.ip}, {"at", formatLocal(r.at)}, {"usb", r.usb}};
}

std::optional<PairBody> parsePairBody(const std::string& body) {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::istringstream in(body);
    Json j;
    try {
        in >> j;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!j.is_object() && !j.is_null()) return std::nullopt;
    PairBody b;
    if (j.is_object() && !(readField(j, "deviceId", b.deviceId) && readField(j, "name", b.name) &&
                           readField(j, "code", b.code)))
        return std::nullopt;
    if (!validDeviceId(b.deviceId)) return std::nullopt;
    b.name = trimSpace(b.name);
    if (b.name.empty() || b.name.size() > maxName) b.name = "Phone";
    if (b.code.size() > maxCode) b.code.resize(maxCode);
    return b;
}

std::optional<PairRequest> LAN::Pending() {
    std::lock_guard lock(mu);
    if (!pending) return std::nullopt;
    return *pending;
}

bool LAN::Decide(const std::string& id, bool allow) {
    std::lock_guard lock(mu);
    if (!pending || pending->id != id) return false;
    {
        std::lock_guard answerLock(pending->answer->mu);
        if (!pending->answer->allow) pending->answer->allow = allow;
    }
    pending->answer->cv.notify_all();
    return true;
}

// Takes the pairing slot; the refusal text when it is not free.
std::string LAN::claimPairingSlot(const std::shared_ptr<PairRequest>& request,
                                  std::function<void()>& callback) {
    std::lock_guard lock(mu);
    if (pending) return "Another phone is waiting for approval on the PC. Try again in a minute.";
    const auto now = std::chrono::steady_clock::now();
    const auto own = addressCooldowns.find(request->ip);
    if (now < cooldown || (own != addressCooldowns.end() && now < own->second))
        return "Declined on the PC. Wait a few seconds before asking again.";
    pending = request;
    callback = onPair;
    return "";
}

void LAN::releasePairingSlot(const std::shared_ptr<PairRequest>& request) {
    std::lock_guard lock(mu);
    if (pending == request) pending.reset();
}

void LAN::startCooldown() {
    std::lock_guard lock(mu);
    cooldown = std::chrono::steady_clock::now() + options.pairCooldown;
}

// For a request that ended unanswered (time-out or gone): a host asking again at every time-out,
// or just before it, would otherwise hold the slot for good, popping the window up and turning
// real phones away. Ended cool-downs go, so the table holds only those of the last seconds.
void LAN::startAddressCooldown(const std::string& ip) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(addressCooldowns, [&](const auto& entry) { return entry.second <= now; });
    addressCooldowns[ip] = now + options.pairCooldown;
}

// The decision, or nothing when the phone went away or nobody answered in time.
std::optional<bool> LAN::awaitDecision(PairAnswer& answer, http::Request& r, bool& gone) {
    const auto deadline = std::chrono::steady_clock::now() + options.pairWait;
    std::unique_lock lock(answer.mu);
    while (!answer.allow) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        answer.cv.wait_for(lock,
                           std::min<std::chrono::steady_clock::duration>(askSlice, deadline - now));
        if (!answer.allow && r.clientGone()) {
            gone = true;
            return std::nullopt;
        }
    }
    return answer.allow;
}

void LAN::handlePair(http::Response& w, http::Request& r) {
    if (!api->store.Snapshot().enabled)
        return http::writeError(
            w, 403, "Phone access is turned off on the PC (tray menu \u2192 Allow phone access).");
    std::error_code ec;
    const auto body = parsePairBody(r.readBodyUpTo(maxBody, ec));
    if (ec || !body) return http::writeError(w, 400, "bad pairing request");

    auto request = std::make_shared<PairRequest>(PairRequest{
        randHex(6), body->name, body->code, r.remoteIP(), systemNow(),
        r.header("X-Vire-Path") == "usb", body->deviceId, std::make_shared<PairAnswer>()});
    std::function<void()> callback;
    if (std::string refusal = claimPairingSlot(request, callback); !refusal.empty())
        return http::writeError(w, 429, refusal);

    // However the wait ends, the slot is freed, but never a later request's.
    const ScopeExit release([&] { releasePairingSlot(request); });

    api->hub.log("pair", "%s is asking to connect", request->name);
    if (callback) callback();
    bool gone = false;
    const std::optional<bool> allow = awaitDecision(*request->answer, r, gone);
    if (!allow) startAddressCooldown(request->ip);
    if (gone) return w.abandon();
    if (!allow)
        return http::writeError(w, 408,
                                "Nobody answered on the PC. Try again and click Allow there.");
    if (!*allow) {
        startCooldown();
        api->hub.log("pair", "Declined %s", request->name);
        return http::writeError(w, 403, "Declined on the PC.");
    }
    const PairedDevice device =
        api->store.AddDevice(request->deviceID, request->name, request->usb ? "usb" : "wifi");
    api->hub.log("pair", "Paired with %s over Wi-Fi", device.name);
    if (fromWebApp(r)) w.setHeader("Set-Cookie", sessionCookie(device));
    http::writeJSON(w, api->pairReply(device));
}

} // namespace vire
