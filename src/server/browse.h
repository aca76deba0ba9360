// Folder listings for phones: the rows of GET /api/ls, their order and their JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"

namespace vire {

// One row of a listing: a folder's entry, or a drive in the drive view.
struct Entry {
    std::string name;
    bool dir = false;
    int64_t size = 0;
    int64_t mod = 0; // whole Unix seconds, rounded towards the past
    bool hidden = false;
};

// The record's JSON form: keys n (the name as phones see it, see pathText), d, s, m, and h only
// when the entry is hidden.
void to_json(OrderedJson& j, const Entry& entry);

// Unicode simple lower-casing of UTF-8 text; bytes that are not valid UTF-8 stay as they are.
std::string lowerCased(std::string_view text);

// Folders first, then by the lower-cased names compared byte by byte.
void sortEntries(std::vector<Entry>& entries);

// The reply body for a listed folder (keys entries, parent and path, names and paths as phones see
// them): the same text as jsonText gives, written straight into one string, as a folder can hold
// hundreds of thousands of entries.
std::string folderReplyText(const std::vector<Entry>& entries, const std::string& path);

} // namespace vire
