// Pieces of the upload routes that tests reach directly.
#pragma once

#include <cstdint>
#include <string>

#include "http/http.h"

namespace vire {

// Where an upload goes: from the "dir", "name" and "uid" arguments.
struct UploadPaths {
    std::string folder;
    std::string name;
    std::string uid;
    std::string partial; // name.uid.virepart in the folder
    std::string error;   // "" when the arguments are good
};
UploadPaths uploadPaths(const http::Request& r);

// The resume protocol's reply: exactly {"have":n}, no line feed.
void writeHave(http::Response& w, int status, int64_t n);

// The n-th candidate for a finished file: "report.pdf", "report (1).pdf", "report (2).pdf"...
std::string candidateName(const std::string& path, int n);

struct MoveResult {
    std::string path;        // where the file went
    std::string error;       // "" on success
    bool noFreeName = false; // every candidate was taken
};
// Moves the file to the first free candidate name, never replacing anything.
MoveResult moveToFreeName(const std::string& from, const std::string& target);

} // namespace vire
