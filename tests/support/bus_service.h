#pragma once

#include <gio/gio.h>

#include <string>
#include <thread>
#include <vector>

namespace vire::test {

// A connection of a stand-in service to a message bus, with a main loop on a thread of its own
// that answers the calls to the objects it serves. Serve and take names first, then start; the
// destructor stops the thread before its owner's data (the handlers' user data) goes away, so the
// owner should declare it after that data.
class BusService {
  public:
    explicit BusService(const std::string& address);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // For calls of the owner's own and signals; usable from any thread.
    GDBusConnection* connection() const { return bus_; }
    // Serves the interface at path: calls reach the vtable's handlers, with data, on the thread.
    void serve(const std::string& path, GDBusInterfaceInfo* interface,
               const GDBusInterfaceVTable* vtable, void* data);
    // Takes a well-known name without queueing for it; false when another connection holds it.
    bool own(const std::string& name);
    // Starts answering calls.
    void start();

  private:
    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<guint> objects_;
    std::thread thread_;
};

} // namespace vire::test
