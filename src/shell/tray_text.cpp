/*
 * Turns the peer list into the tray's status line, naming an online phone and how it is linked.
 */
#include "shell/tray_text.h"

#include "config/utf8.h"

namespace vire {

std::string trayStatusText(const std::optional<std::vector<PeerView>>& peers) {
    std::string text = "Vire \u00b7 ready";
    // No list at all reads as ready, just as a list with no phone online does.
    if (!peers) return text;
    for (const PeerView& peer : *peers)
        if (peer.online)
            text = "Vire \u00b7 " + markNuls(peer.name) + " connected (" +
                   (peer.path == "usb" ? "USB cable" : "Wi-Fi") + ")";
    return text;
}

} // namespace vire
