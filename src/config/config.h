// The data directory, "config.json" and the store through which every part reads and changes the
// configuration: the PC's identity, the phone-access switch and the paired phones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/times.h"

namespace vire {

// n bytes from the system's secure random source as 2n lowercase hex characters.
std::string randHex(size_t n);

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string sha256Hex(std::string_view bytes);

// The per-user data directory, created (0700, parents too) on every call.
std::string dataDir();

// Creates a directory and its missing parents with the given mode; failures are not reported.
void makeDirs(const std::string& path, unsigned mode);

// The whole file into out; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out);

// Writes all of data to fd, retrying short and interrupted writes; false on an error (errno).
// With written, adds every byte that reached the file to it, also those before an error.
bool writeAll(int fd, std::string_view data, int64_t* written = nullptr);

// Writes the whole text to the file with mode 0600, also when it already existed with other bits,
// and flushes it to disk. "" on success, else the path and the system's reason.
std::string writeFile0600(const std::string& path, const std::string& text);
// The same through path + ".tmp", which then replaces the file by a rename, so the file is never
// seen half written. "" on success, else the reason.
std::string replaceFile0600(const std::string& path, const std::string& text);

struct PairedDevice {
    std::string deviceId;
    std::string name;
    // The bearer secret. Never kept: only the copies that AddDevice and Authorize return carry it.
    std::string token;
    // What is kept instead: SHA-256 of the token as 64 lowercase hex characters.
    std::string tokenSha256;
    std::string via; // "usb" or "wifi"
    Time pairedAt = zeroTime;
    Time lastSeen = zeroTime;
};

struct Config {
    std::string pcId;
    bool enabled = true;
    bool autoStart = false;
    // Absent until the first pairing: written as null, an emptied list as [].
    std::optional<std::vector<PairedDevice>> devices;
};

// This run's record of a device's last authorized request.
struct Presence {
    Time at = zeroTime;
    std::string via;
};

// "config.json" as written: two-space indent, no trailing line feed.
std::string encodeConfig(const Config& cfg);

class store {
  public:
    // Records an approved pairing; the returned copy carries the new token (the only time it is
    // seen). A device that pairs again gets a new token and moves to the end of the list.
    PairedDevice AddDevice(const std::string& deviceId, const std::string& name,
                           const std::string& via);
    // The check behind every API request: a copy of the device (with the presented token) on
    // success.
    std::optional<PairedDevice> Authorize(std::string_view token, std::string_view deviceId,
                                          std::string_view path);
    Presence Seen(const std::string& deviceId);
    void Unpair(const std::string& deviceId);
    // A deep copy with no secrets in it.
    Config Snapshot();
    // The PC's id while phone access is on, nothing while it is off: what discovery answers with,
    // without copying the rest.
    std::optional<std::string> DiscoverableId();
    // Runs the change on the live configuration and saves. The change must not call the store.
    void Update(const std::function<void(Config&)>& change);

  private:
    friend std::unique_ptr<store> loadStore(const std::string& dir, Clock now);
    void saveLocked();

    std::mutex mu;
    std::string path;
    Config cfg;
    std::map<std::string, Time, std::less<>> seen;
    std::map<std::string, std::string, std::less<>> seenVia;
    Clock now;
};

// Builds the store from "config.json" in dir; never fails (missing or damaged files give defaults).
std::unique_ptr<store> loadStore(const std::string& dir, Clock now = systemNow);

} // namespace vire
