#include "outbox/outbox.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "http/paths.h"

namespace vire {

namespace fs = std::filesystem;

namespace {

struct Gathered {
    std::string name;
    std::string path;
    int64_t size = 0;
};

// Adds the regular files under folder in lexical order of names, descending into subfolders but
// never through links; a folder that cannot be read is left out whole.
void walkFolder(const std::string& folder, std::vector<Gathered>& files) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) return;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const fs::directory_entry& entry : entries) {
        if (files.size() >= maxGatheredFiles) return;
        const fs::file_type type = entry.symlink_status(ec).type();
        if (ec) continue;
        if (type == fs::file_type::directory) walkFolder(entry.path().native(), files);
        if (type != fs::file_type::regular) continue;
        const uintmax_t size = entry.file_size(ec);
        if (ec) continue;
        files.push_back({entry.path().filename().native(), entry.path().native(), int64_t(size)});
    }
}

// What the paths hold, looked up before any lock is taken: a file as it was passed (links
// followed), a folder by its walk. Paths that cannot be looked up are skipped.
std::vector<Gathered> gather(const std::vector<std::string>& paths) {
    std::vector<Gathered> files;
    for (const std::string& path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walkFolder(path, files);
        else
            files.push_back({http::baseName(path), path, int64_t(st.st_size)});
    }
    return files;
}

bool isFinished(const Outgoing& entry) {
    return entry.state == "done" || entry.state == "failed";
}

} // namespace

OrderedJson outgoingJson(const Outgoing& entry) {
    OrderedJson j;
    j["id"] = entry.id;
    j["name"] = entry.name;
    j["path"] = entry.path;
    j["size"] = entry.size;
    j["at"] = formatUTC(entry.at);
    j["state"] = entry.state;
    if (!entry.to.empty()) j["to"] = entry.to;
    return j;
}

OrderedJson outgoingsJson(const std::vector<Outgoing>& entries) {
    OrderedJson list = OrderedJson::array();
    for (const Outgoing& e : entries)
        list.push_back(outgoingJson(e));
    return list;
}

size_t outbox::Add(const std::vector<std::string>& paths, std::vector<std::string> recipients) {
    if (recipients.empty()) recipients.emplace_back();
    const std::vector<Gathered> files = gather(paths);
    std::lock_guard lock(mu);
    const Time at = truncateToMillis(now());
    const int64_t millis = unixMillis(at);
    for (const std::string& to : recipients) {
        for (const Gathered& f : files) {
            // Ids keep growing for many entries in one millisecond: phones use them as a cursor.
            const int64_t id = std::max(next, millis);
            next = id + 1;
            items.push_back({id, f.name, f.path, f.size, at, "waiting", to});
        }
    }
    if (items.size() > outboxKept) items.erase(items.begin(), items.end() - outboxKept);
    return files.size();
}

std::vector<Outgoing> outbox::After(std::string_view deviceId, int64_t after) {
    std::lock_guard lock(mu);
    std::vector<Outgoing> out;
    for (const Outgoing& e : items)
        if (e.id > after && e.state == "waiting" && (e.to.empty() || e.to == deviceId))
            out.push_back(e);
    return out;
}

std::vector<Outgoing> outbox::All() {
    std::lock_guard lock(mu);
    return {items.rbegin(), items.rend()};
}

std::optional<Outgoing> outbox::SetState(const std::string& deviceId, int64_t id,
                                         const std::string& state) {
    std::lock_guard lock(mu);
    const auto it = std::find_if(items.begin(), items.end(), [&](const Outgoing& e) {
        return e.id == id && (e.to.empty() || e.to == deviceId);
    });
    if (it == items.end()) return std::nullopt;
    // The first phone to report on an entry for any phone claims it.
    it->to = deviceId;
    it->state = state;
    return *it;
}

void outbox::Remove(int64_t id) {
    std::lock_guard lock(mu);
    const auto it =
        std::find_if(items.begin(), items.end(), [&](const Outgoing& e) { return e.id == id; });
    if (it != items.end()) items.erase(it);
}

void outbox::ClearFinished() {
    std::lock_guard lock(mu);
    std::erase_if(items, isFinished);
}

} // namespace vire
