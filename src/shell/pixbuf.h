// PNG bytes (the drawn icon) as a picture GTK can show.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace vire::shell {

// A new reference, or null when the bytes are no picture.
GdkPixbuf* pixbufOf(const std::string& png);

} // namespace vire::shell
