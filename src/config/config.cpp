/*
 * Provides the random secrets, hashing, file writing and the configuration store for paired
 * phones. loadStore reads config.json once: it keeps each field only when its type is right, drops
 * devices without an id, replaces plain tokens by their digests and gives the PC a random id if it
 * has none, rewriting the file when any of these changed it. After that every store method works
 * on the in-memory Config under mu, and each change is written back whole through replaceFile0600.
 */
#include "config/config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "config/json.h"

namespace vire {

namespace {

// Each byte gives two characters, high nibble first: 0xA5 becomes "a5".
std::string hexOf(const unsigned char* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string fileError(const std::string& path) {
    // Reads errno when called, so it must follow the failing call before any other system call.
    return path + ": " + std::strerror(errno);
}

bool digestsEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string randHex(size_t n) {
    std::vector<unsigned char> bytes(n);
    // An n of 0 gives "" without touching the random source; otherwise a failure throws rather
    // than returning predictable hex.
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("secure random source failed");
    return hexOf(bytes.data(), n);
}

std::string sha256Hex(std::string_view bytes) {
    // Fetched once, and one context per thread: the one-shot SHA256() looks the algorithm up and
    // sets up a context on every call, which costs more than hashing a token.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Init_ex2 resets the reused per-thread context, so each call starts a fresh hash; any failing
    // step throws.
    if (!sha256 || !ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    return hexOf(digest, length);
}

void makeDirs(const std::string& path, unsigned mode) {
    // The search starts at index 1 so a leading slash never yields mkdir(""); "/a/b/c" creates
    // "/a", "/a/b", then "/a/b/c", and directories that already exist just make mkdir fail
    // quietly.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), mode);
    mkdir(path.c_str(), mode);
}

std::string dataDir() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && home[0] != '\0')
        base = std::string(home) + "/.config";
    const std::string dir = base.empty() ? "Vire" : base + "/Vire";
    makeDirs(dir, 0700);
    return dir;
}

// ---- config.json ----

namespace {

OrderedJson deviceJson(const PairedDevice& d) {
    OrderedJson j;
    j["deviceId"] = d.deviceId;
    j["name"] = d.name;
    j["tokenSha256"] = d.tokenSha256;
    j["via"] = d.via;
    j["pairedAt"] = formatLocal(d.pairedAt);
    j["lastSeen"] = formatLocal(d.lastSeen);
    return j;
}

// Each field is taken only when it has the right type; anything else keeps its default.
void readString(const Json& j, const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readBool(const Json& j, const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}

void readTime(const Json& j, const char* key, Time& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string())
        if (auto t = parseTime(it->get_ref<const std::string&>())) out = *t;
}

struct Decoded {
    Config cfg;
    bool needsSave = false; // the file holds something that must not stay as it is
};

PairedDevice decodeDevice(const Json& j, bool& hadPlainToken) {
    PairedDevice d;
    readString(j, "deviceId", d.deviceId);
    readString(j, "name", d.name);
    readString(j, "tokenSha256", d.tokenSha256);
    readString(j, "via", d.via);
    readTime(j, "pairedAt", d.pairedAt);
    readTime(j, "lastSeen", d.lastSeen);
    // Files from before tokens were hashed hold the plain token: keep only its digest.
    std::string plain;
    readString(j, "token", plain);
    // Any "token" key, even one that is not a string, marks the file for rewriting, which drops
    // the key since deviceJson never writes it.
    if (j.contains("token")) hadPlainToken = true;
    if (d.tokenSha256.empty() && !plain.empty()) d.tokenSha256 = sha256Hex(plain);
    return d;
}

Decoded decodeConfig(const std::string& text) {
    Decoded out;
    const Json j = Json::parse(text, nullptr, false);
    // Unparsable or non-object text gives the defaults with needsSave false; loadStore still saves
    // when pcId is empty.
    if (!j.is_object()) return out;
    readString(j, "pcId", out.cfg.pcId);
    readBool(j, "enabled", out.cfg.enabled);
    readBool(j, "autoStart", out.cfg.autoStart);
    auto list = j.find("devices");
    // A missing or non-array list leaves devices absent, written back as null; an array, even an
    // empty one, makes it present.
    if (list == j.end() || !list->is_array()) return out;
    out.cfg.devices.emplace();
    for (const Json& entry : *list) {
        // Entries without an id (a JSON null among them) are dropped and the file rewritten.
        PairedDevice d;
        if (entry.is_object()) d = decodeDevice(entry, out.needsSave);
        if (d.deviceId.empty()) {
            out.needsSave = true;
            continue;
        }
        out.cfg.devices->push_back(std::move(d));
    }
    return out;
}

} // namespace

bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    out = buf.str();
    // Only a stream error counts as failure; an empty file gives an empty out and true.
    return !in.bad();
}

bool writeAll(int fd, std::string_view data, int64_t* written) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        // An interrupted write is retried; a result of 0 counts as an error so the loop cannot
        // spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (written) *written += n;
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::string writeFile0600(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fileError(path);
    // O_CREAT's mode applies only to a new file and is masked by the umask, so fchmod sets 0600 in
    // every case; fsync puts the data on disk before the call returns.
    const bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // The error text is taken before close so errno names the failed step; a close failure is
    // reported only when everything before it succeeded.
    const std::string error = ok ? "" : fileError(path);
    if (close(fd) != 0 && ok) return fileError(path);
    return error;
}

std::string replaceFile0600(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    if (std::string error = writeFile0600(tmp, text); !error.empty()) return error;
    // The temporary file sits in the same directory, so the rename replaces the target in one
    // step.
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return "rename " + tmp + ": " + std::strerror(errno);
    return "";
}

std::string encodeConfig(const Config& cfg) {
    OrderedJson j;
    j["pcId"] = cfg.pcId;
    j["enabled"] = cfg.enabled;
    j["autoStart"] = cfg.autoStart;
    if (cfg.devices) {
        j["devices"] = OrderedJson::array();
        for (const PairedDevice& d : *cfg.devices)
            j["devices"].push_back(deviceJson(d));
    } else {
        j["devices"] = nullptr;
    }
    return jsonText(j, 2);
}

// ---- store ----

std::unique_ptr<store> loadStore(const std::string& dir, Clock now) {
    auto s = std::make_unique<store>();
    s->path = dir + "/config.json";
    s->now = std::move(now);
    std::string text;
    Decoded decoded;
    if (readWholeFile(s->path, text)) decoded = decodeConfig(text);
    s->cfg = std::move(decoded.cfg);
    bool save = decoded.needsSave;
    if (s->cfg.pcId.empty()) {
        s->cfg.pcId = randHex(8);
        save = true;
    }
    if (save) {
        // saveLocked expects mu held, even though no other thread can reach the store yet.
        std::lock_guard lock(s->mu);
        s->saveLocked();
    }
    return s;
}

void store::saveLocked() {
    replaceFile0600(path, encodeConfig(cfg)); // saving errors are not reported
}

PairedDevice store::AddDevice(const std::string& deviceId, const std::string& name,
                              const std::string& via) {
    std::lock_guard lock(mu);
    if (!cfg.devices) cfg.devices.emplace();
    auto& list = *cfg.devices;
    std::erase_if(list, [&](const PairedDevice& d) { return d.deviceId == deviceId; });
    PairedDevice d;
    d.deviceId = deviceId;
    d.name = name;
    // 32 random bytes give a 64-character token; only its digest goes into the kept entry, and the
    // plain copy is returned.
    d.token = randHex(32);
    d.tokenSha256 = sha256Hex(d.token);
    d.via = via;
    d.pairedAt = d.lastSeen = now();
    // Pairing counts as being seen now; seenVia gets nothing until the device's first Authorize.
    seen[deviceId] = d.pairedAt;
    PairedDevice kept = d;
    kept.token.clear();
    list.push_back(std::move(kept));
    saveLocked();
    return d;
}

std::optional<PairedDevice> store::Authorize(std::string_view token, std::string_view deviceId,
                                             std::string_view path) {
    // Comparing digests keeps the check constant-time and the tokens off the disk.
    const std::string digest = sha256Hex(token);
    std::lock_guard lock(mu);
    if (!cfg.enabled || token.empty() || !cfg.devices) return std::nullopt;
    for (PairedDevice& d : *cfg.devices) {
        // The scan passes entries whose digest differs; a matching token with a different or empty
        // device id is refused rather than tried against later entries.
        if (!digestsEqual(d.tokenSha256, digest)) continue;
        if (deviceId.empty() || deviceId != d.deviceId) return std::nullopt;
        const Time at = now();
        seen[d.deviceId] = at;
        seenVia[d.deviceId] = path == "usb" ? "usb" : "wifi";
        // The file is rewritten at most once per 30 seconds per active phone.
        if (at > d.lastSeen + std::chrono::seconds(30)) {
            // lastSeen moves only when saved: with lastSeen 12:00:00, a request at 12:00:20 writes
            // nothing and one at 12:00:31 writes the file.
            d.lastSeen = at;
            saveLocked();
        }
        PairedDevice copy = d;
        // The copy carries the presented token, since the kept entry holds only the digest.
        copy.token = token;
        return copy;
    }
    return std::nullopt;
}

Presence store::Seen(const std::string& deviceId) {
    std::lock_guard lock(mu);
    Presence p;
    if (auto it = seen.find(deviceId); it != seen.end()) p.at = it->second;
    if (auto it = seenVia.find(deviceId); it != seenVia.end()) p.via = it->second;
    return p;
}

void store::Unpair(const std::string& deviceId) {
    std::lock_guard lock(mu);
    if (cfg.devices)
        std::erase_if(*cfg.devices, [&](const PairedDevice& d) { return d.deviceId == deviceId; });
    seen.erase(deviceId);
    seenVia.erase(deviceId);
    saveLocked();
}

std::optional<std::string> store::DiscoverableId() {
    std::lock_guard lock(mu);
    if (!cfg.enabled) return std::nullopt;
    return cfg.pcId;
}

Config store::Snapshot() {
    std::lock_guard lock(mu);
    Config copy = cfg;
    if (copy.devices)
        for (PairedDevice& d : *copy.devices) {
            d.token.clear();
            // The copy loses both the token and its digest; the live entries keep their digests.
            d.tokenSha256.clear();
        }
    return copy;
}

void store::Update(const std::function<void(Config&)>& change) {
    std::lock_guard lock(mu);
    // The change runs while mu is held, so a store call from inside it would lock mu again on the
    // same thread.
    change(cfg);
    saveLocked();
}

} // namespace vire
