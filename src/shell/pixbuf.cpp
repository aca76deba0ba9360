/*
 * Wraps PNG bytes in a memory stream and lets gdk-pixbuf decode them, discarding any error.
 */
#include "shell/pixbuf.h"

#include <gio/gio.h>

namespace vire::shell {

GdkPixbuf* pixbufOf(const std::string& png) {
    GInputStream* bytes =
        g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(bytes, nullptr, nullptr);
    g_object_unref(bytes);
    return pixbuf;
}

} // namespace vire::shell
