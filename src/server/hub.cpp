/*
 * Holds the activity hub's state under one mutex: addEvent puts each event first and trims the
 * list to the newest 60, while begin, progress and end follow a Transfer from its start until end
 * drops it from the running map and adds its bytes to the up or down counters. Callers keep the
 * pointer begin returns and pass it to progress and then end; Read copies everything in one lock.
 */
#include "server/hub.h"

#include "config/config.h"

namespace vire {

namespace {
constexpr size_t maxEvents = 60;
constexpr auto busyWindow = std::chrono::seconds(8);
} // namespace

OrderedJson eventJson(const Event& e) {
    return {{"at", formatLocal(e.at)}, {"kind", e.kind}, {"text", e.text}};
}

OrderedJson transferJson(const Transfer& t) {
    return {{"id", t.id},     {"name", t.name},   {"dir", t.dir},
            {"done", t.done}, {"total", t.total}, {"speed", t.speed}};
}

void hub::addEvent(std::string_view kind, std::string text) {
    std::lock_guard lock(mu);
    events.insert(events.begin(), Event{now(), std::string(kind), std::move(text)});
    if (events.size() > maxEvents) events.resize(maxEvents);
}

std::shared_ptr<Transfer> hub::begin(const std::string& name, const std::string& dir,
                                     const std::string& device, int64_t total, int64_t done) {
    auto t = std::make_shared<Transfer>();
    t->id = randHex(4);
    t->name = name;
    t->dir = dir;
    t->device = device;
    t->total = total;
    // base records the bytes already in place, so a transfer resumed at 1000 and ending at 5000
    // adds 4000 to the counters, and its speed counts only those.
    t->done = t->base = done;
    t->start = t->moved = now();
    std::lock_guard lock(mu);
    transfers[t->id] = t;
    return t;
}

void hub::progress(const std::shared_ptr<Transfer>& t, int64_t done) {
    std::lock_guard lock(mu);
    const Time at = now();
    if (done != t->done) t->moved = at;
    t->done = done;
    const double elapsed = std::chrono::duration<double>(at - t->start).count();
    // At zero elapsed time speed keeps its last value rather than dividing by zero.
    if (elapsed > 0) t->speed = double(done - t->base) / elapsed;
}

void hub::end(const std::shared_ptr<Transfer>& t, bool ok) {
    std::lock_guard lock(mu);
    transfers.erase(t->id);
    const int64_t moved = t->done - t->base;
    if (t->dir == "up") {
        BytesUp += moved;
        FilesUp += ok ? 1 : 0;
    } else {
        BytesDown += moved;
        FilesDown += ok ? 1 : 0;
    }
}

bool hub::busy(const std::string& device) {
    std::lock_guard lock(mu);
    const Time at = now();
    for (const auto& [id, t] : transfers)
        if (t->device == device && at - t->moved < busyWindow) return true;
    return false;
}

HubView hub::Read() {
    std::lock_guard lock(mu);
    HubView v{events, {}, BytesDown, BytesUp, FilesDown, FilesUp};
    v.transfers.reserve(transfers.size());
    for (const auto& [id, t] : transfers)
        v.transfers.push_back(*t);
    return v;
}

} // namespace vire
