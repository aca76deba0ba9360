/*
 * Keeps a set of ids per peer plus a total count. admit and leave keep count_ equal to the ids
 * held, and a peer holding none has no entry.
 */
#include "http/strangers.h"

#include <algorithm>

namespace vire::http {

Strangers::Admission Strangers::admit(const std::string& peer, uint64_t id) {
    Admission a;
    auto& mine = byPeer_[peer];
    if (mine.size() >= perPeer_) {
        // This case means perPeer_ is 0, so the entry operator[] just created is removed.
        if (mine.empty()) byPeer_.erase(peer);
        return a;
    }
    // count_ > 0 ensures the largest peer holds an id. Its smallest id, the oldest, is evicted,
    // and that may belong to this same peer.
    if (count_ >= total_ && count_ > 0) {
        const auto most = std::max_element(byPeer_.begin(), byPeer_.end(), [](auto& x, auto& y) {
            return x.second.size() < y.second.size();
        });
        a.evict = *most->second.begin();
        leave(most->first, *a.evict);
    }
    byPeer_[peer].insert(id); // the eviction may have removed this peer's entry
    ++count_;
    a.admitted = true;
    return a;
}

void Strangers::leave(const std::string& peer, uint64_t id) {
    const auto it = byPeer_.find(peer);
    if (it == byPeer_.end() || it->second.erase(id) == 0) return;
    --count_;
    if (it->second.empty()) byPeer_.erase(it);
}

} // namespace vire::http
