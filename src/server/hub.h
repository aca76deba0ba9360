// The activity hub: what the phones did (a short event list), the transfers running now and the
// byte and file counters the window shows. Nothing of it is saved.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "config/json.h"
#include "config/times.h"
#include "config/utf8.h"

namespace vire {

struct Event {
    Time at = zeroTime;
    std::string kind;
    std::string text;
};

struct Transfer {
    std::string id;
    std::string name;
    std::string dir; // "down": PC to phone, "up": phone to PC
    int64_t done = 0;
    int64_t total = 0; // -1 when an upload gives no size
    double speed = 0;
    // Not shown:
    Time start = zeroTime;
    int64_t base = 0; // bytes already in place when the transfer began
    std::string device;
    Time moved = zeroTime; // when done last changed
};

OrderedJson eventJson(const Event& e);
OrderedJson transferJson(const Transfer& t);

// Everything the window reads, copied under one lock.
struct HubView {
    std::vector<Event> events;
    std::vector<Transfer> transfers;
    int64_t bytesDown = 0, bytesUp = 0;
    int filesDown = 0, filesUp = 0;
};

class hub {
  public:
    explicit hub(Clock now = systemNow) : now(std::move(now)) {}

    // Records an event; the text is the format filled in the printf manner ("%s", "%d").
    template <class... Args>
    void log(std::string_view kind, const char* format, const Args&... args) {
        addEvent(kind, formatText(format, cArg(printable(args))...));
    }

    std::shared_ptr<Transfer> begin(const std::string& name, const std::string& dir,
                                    const std::string& device, int64_t total, int64_t done);
    void progress(const std::shared_ptr<Transfer>& t, int64_t done);
    void end(const std::shared_ptr<Transfer>& t, bool ok);
    // Whether the device has a running transfer that moved in the last 8 seconds.
    bool busy(const std::string& device);
    HubView Read();

  private:
    // printf ends a string at its first NUL: a name holding one shows the rest after a mark.
    static std::string printable(const std::string& s) { return markNuls(s); }
    template <class T> static const T& printable(const T& v) { return v; }
    static const char* cArg(const std::string& s) { return s.c_str(); }
    template <class T> static T cArg(const T& v) {
        static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, const char*>);
        return v;
    }
    template <class... Args> static std::string formatText(const char* format, Args... args) {
        const int n = std::snprintf(nullptr, 0, format, args...);
        std::string out(size_t(n > 0 ? n : 0), '\0');
        std::snprintf(out.data(), out.size() + 1, format, args...);
        return out;
    }
    void addEvent(std::string_view kind, std::string text);

    std::mutex mu;
    std::vector<Event> events; // newest first
    std::map<std::string, std::shared_ptr<Transfer>> transfers;
    int64_t BytesDown = 0, BytesUp = 0;
    int FilesDown = 0, FilesUp = 0;
    Clock now;
};

} // namespace vire
