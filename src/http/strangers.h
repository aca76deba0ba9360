// Connections that have not yet shown a known device's credentials, counted per peer address, so
// that no host can take every place before a paired phone gets one. A plain record: the server's
// lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace vire::http {

class Strangers {
  public:
    Strangers(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}

    struct Admission {
        bool admitted = false;
        std::optional<uint64_t> evict; // the connection to close to make room
    };
    // A new connection from peer. Ids grow with age. Refused once the peer holds its share; when
    // all places are taken, the oldest of the peer holding the most gives up its place.
    Admission admit(const std::string& peer, uint64_t id);
    // The connection was trusted or closed; nothing when it no longer counts.
    void leave(const std::string& peer, uint64_t id);
    size_t count() const { return count_; }

  private:
    size_t total_, perPeer_, count_ = 0;
    std::unordered_map<std::string, std::set<uint64_t>> byPeer_;
};

} // namespace vire::http
