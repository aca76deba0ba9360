// Pieces of the download route that tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace vire {

// The file name for Content-Disposition's filename*: UTF-8 bytes, all but ASCII letters, digits
// and -_.~$&+:=@ percent-encoded with upper-case hex.
std::string encodeFileName(std::string_view name);

// Where a tracked download starts, for the window only: N from "bytes=N-", else 0.
int64_t trackedStart(std::string_view range);

// Counts the body bytes of a tracked download and reports them at most every 200 ms.
struct countingWriter {
    http::Response& w;
    std::function<void(int64_t)> tick;
    int64_t n = 0;
    std::chrono::steady_clock::time_point last{}; // long ago: the first write always reports

    bool Write(const char* data, size_t size);
};

} // namespace vire
