// The send queue: files the PC user wants on a phone, one entry per file and recipient. Entries
// name files by path and live in memory only; phones fetch the files through the download route.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"
#include "config/times.h"

namespace vire {

inline constexpr size_t outboxKept = 200;
inline constexpr size_t maxGatheredFiles = 200; // per Add, from walked folders

struct Outgoing {
    int64_t id = 0;
    std::string name; // base name
    std::string path;
    int64_t size = 0; // when queued
    Time at = zeroTime;
    std::string state; // "waiting", "sending", "done" or "failed"
    std::string to;    // the phone it is for; "" for any phone until one claims it
};

// The record's JSON form: to is left out when empty.
OrderedJson outgoingJson(const Outgoing& entry);
OrderedJson outgoingsJson(const std::vector<Outgoing>& entries);

class outbox {
  public:
    explicit outbox(Clock now = systemNow) : now(std::move(now)) {}

    // Queues every file of paths (folders walked) once per recipient, no recipient meaning any
    // phone; the number of files gathered.
    size_t Add(const std::vector<std::string>& paths, std::vector<std::string> recipients);
    // Copies of the waiting entries for the device with an id above after, oldest first.
    std::vector<Outgoing> After(std::string_view deviceId, int64_t after);
    // Copies of every entry, newest first.
    std::vector<Outgoing> All();
    // A phone's report on an entry for it (or for any phone, which it thereby claims); the
    // changed entry, nothing when there is no such entry.
    std::optional<Outgoing> SetState(const std::string& deviceId, int64_t id,
                                     const std::string& state);
    void Remove(int64_t id);
    // Drops the done and failed entries.
    void ClearFinished();

  private:
    std::mutex mu;
    std::vector<Outgoing> items; // oldest first
    int64_t next = 0;            // the smallest id the next entry may get
    Clock now;
};

} // namespace vire
