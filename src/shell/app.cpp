// The desktop root: who is online, where queued things go, and the record the page redraws from.
#include "shell/app.h"

#include "lan/lan.h"
#include "lan/nics.h"

namespace vire {

namespace {

// A phone counts as online this long after its latest request.
constexpr auto onlineWindow = std::chrono::seconds(12);

// Every phone starts offline with no path; status() raises it from the store's presence record.
PeerView peerView(const PairedDevice& device) {
    return {device.deviceId, device.name, device.via, false, "", device.lastSeen, device.pairedAt};
}

// Lists that were never filled are written as null.
template <class T, class ToJson>
OrderedJson listOrNull(const std::vector<T>& items, const ToJson& toJson) {
    // Any empty vector gives null, so the page never receives [].
    if (items.empty()) return nullptr;
    OrderedJson list = OrderedJson::array();
    for (const T& item : items)
        list.push_back(toJson(item));
    return list;
}

OrderedJson statsJson(const HubView& view) {
    return {{"down", view.bytesDown},
            {"filesDown", view.filesDown},
            {"filesUp", view.filesUp},
            {"up", view.bytesUp}};
}

// Where a phone's browser finds the web app, and the fingerprint of the certificate it will warn
// about, to compare; null while phones cannot connect.
OrderedJson webAppJson(const LAN& lan, const std::vector<NIC>& nics) {
    if (!lan.err.empty()) return nullptr;
    OrderedJson addresses = OrderedJson::array();
    for (const NIC& nic : nics)
        addresses.push_back("https://" + nic.ip + ":" + std::to_string(lan.port) + "/");
    return {{"addresses", addresses}, {"fingerprint", lan.fp}};
}

OrderedJson lanJson(const LAN& lan, const std::vector<NIC>& nics) {
    // ok is derived from err, so the two cannot disagree; ips is null when no adapter is listed.
    return {{"err", lan.err},
            {"ips", listOrNull(nics, [](const NIC& nic) { return nic.ip; })},
            {"ok", lan.err.empty()},
            {"port", lan.port}};
}

} // namespace

OrderedJson peerViewJson(const PeerView& peer) {
    return {{"deviceId", peer.deviceId},
            {"name", peer.name},
            {"via", peer.via},
            {"online", peer.online},
            {"path", peer.path},
            {"lastSeen", formatLocal(peer.lastSeen)},
            {"pairedAt", formatLocal(peer.pairedAt)}};
}

// No device list, or an empty one, gives nullopt. lastSeen is the later of the saved time and the
// presence time. A phone last heard 20 s ago is past the 12 s window, yet it stays online when its
// presence has a path and the hub reports it busy; path then takes seen.via.
std::optional<std::vector<PeerView>> App::status() {
    const Config cfg = store.Snapshot();
    if (!cfg.devices || cfg.devices->empty()) return std::nullopt;
    std::vector<PeerView> peers;
    for (const PairedDevice& device : *cfg.devices) {
        PeerView peer = peerView(device);
        const Presence seen = store.Seen(device.deviceId);
        peer.lastSeen = std::max(peer.lastSeen, seen.at);
        // A transfer that still moves keeps a quiet phone online.
        if (seen.at > now() - onlineWindow || (!seen.via.empty() && hub.busy(device.deviceId))) {
            peer.online = true;
            peer.path = seen.via;
        }
        peers.push_back(std::move(peer));
    }
    return peers;
}

std::string App::sendTarget() {
    // tmu is held across the store snapshot, so the lock order is tmu first, then the store's
    // lock.
    std::lock_guard lock(tmu);
    // An empty target returns at once, without reading the store.
    if (target.empty()) return target;
    const Config cfg = store.Snapshot();
    const bool paired = cfg.devices && std::ranges::any_of(*cfg.devices, [&](const auto& device) {
                            return device.deviceId == target;
                        });
    // The clear sticks: later calls return "" even if that phone pairs again.
    if (!paired) target.clear();
    return target;
}

// A chosen target yields exactly one id. Otherwise every paired id comes back in store order, and
// the list is empty when nothing is paired.
std::vector<std::string> App::recipients() {
    if (std::string chosen = sendTarget(); !chosen.empty()) return {std::move(chosen)};
    std::vector<std::string> ids;
    const Config cfg = store.Snapshot();
    for (const PairedDevice& device : cfg.devices.value_or(std::vector<PairedDevice>{}))
        ids.push_back(device.deviceId);
    return ids;
}

size_t App::filesDropped(const std::vector<std::string>& paths) {
    // Nothing is logged when zero files were queued.
    const size_t queued = api.out.Add(paths, recipients());
    if (queued > 0) hub.log("info", "Queued %d file(s) for your phone", int(queued));
    return queued;
}

OrderedJson App::stateRecord() {
    // Built in this order, each part under its owner's lock only: not one snapshot across all.
    const std::optional<std::vector<PeerView>> peers = status();
    const HubView activity = hub.Read();
    const Config cfg = store.Snapshot();
    const std::string pc = hostName();
    const std::vector<NIC> nics = adapters();
    const OrderedJson link = lanJson(*lan, nics);
    const std::optional<PairRequest> pending = lan->Pending();
    const OrderedJson clips = clipsJson(api.clips.forDevice("", 0));
    const OrderedJson outgoing = outgoingsJson(api.out.All());
    // Read last, so a target unpaired since status() ran is already cleared here.
    const std::string chosen = sendTarget();

    return {{"pc", pc},
            {"version", VIRE_VERSION},
            {"peers", listOrNull(peers.value_or(std::vector<PeerView>{}), peerViewJson)},
            {"events", listOrNull(activity.events, eventJson)},
            {"transfers", listOrNull(activity.transfers, transferJson)},
            {"stats", statsJson(activity)},
            {"enabled", cfg.enabled},
            {"autoStart", cfg.autoStart},
            {"nics", nicsJson(nics)},
            {"lan", link},
            {"pending", pending ? pairRequestJson(*pending) : OrderedJson(nullptr)},
            {"clips", clips},
            {"outbox", outgoing},
            {"target", chosen},
            {"webApp", webAppJson(*lan, nics)}};
}

} // namespace vire
