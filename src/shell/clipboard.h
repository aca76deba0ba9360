// The desktop CLIPBOARD selection through GTK. GTK is touched only on its main thread: each call
// hands its work over and waits, so calls must come from other threads while the main loop runs.
#pragma once

#include "server/clipboard.h"

namespace vire::shell {

pcClipboard gtkClipboard();

} // namespace vire::shell
