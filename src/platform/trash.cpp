// The desktop trash through GIO, so the user can restore what a phone deleted.
#include <gio/gio.h>

#include "platform/platform.h"

namespace vire {

std::string recycle(const std::string& path) {
    if (path.find('\0') != std::string::npos) return "invalid argument";
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return "";
    std::string reason = error ? error->message : "recycle failed";
    g_clear_error(&error);
    return reason;
}

} // namespace vire
