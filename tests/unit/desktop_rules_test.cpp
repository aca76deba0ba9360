/*
 * Tests two window-shell rules: the tray status line built from the known phones, which names the
 * last online one and how it is connected, and the check that maps addresses in the app window to
 * router targets, accepting only the page's own origin.
 */
#include <gtest/gtest.h>

#include "shell/page_address.h"
#include "shell/tray_text.h"

namespace vire {
namespace {

// Both times are zeroTime; only the name, the online state and the path matter to these rules.
PeerView peer(const std::string& name, bool online, const std::string& path) {
    return PeerView{"id-" + name, name, "wifi", online, path, zeroTime, zeroTime};
}

TEST(TrayText, NamesTheLastOnlinePhoneAndItsPath) {
    struct Case {
        // No list and a list with no online phone both give the plain ready text.
        std::optional<std::vector<PeerView>> peers;
        std::string text;
    } cases[] = {
        {std::nullopt, "Vire \u00b7 ready"},
        {std::vector<PeerView>{peer("Pixel", false, "")}, "Vire \u00b7 ready"},
        {std::vector<PeerView>{peer("Pixel", true, "wifi")}, "Vire \u00b7 Pixel connected (Wi-Fi)"},
        {std::vector<PeerView>{peer("Pixel", true, "usb")},
         "Vire \u00b7 Pixel connected (USB cable)"},
        // The tray takes a C string, which would end at the NUL.
        {std::vector<PeerView>{peer(std::string("Pi\0xel", 6), true, "wifi")},
         "Vire \u00b7 Pi\uFFFDxel connected (Wi-Fi)"},
        {std::vector<PeerView>{peer("Pixel", true, "wifi"), peer("Tab", true, "usb"),
                               peer("Old", false, "")},
         "Vire \u00b7 Tab connected (USB cable)"},
    };
    // The last online phone in the list is named, not the first.
    for (const Case& c : cases)
        EXPECT_EQ(trayStatusText(c.peers), c.text);
}

// The window shows its own page only; look-alike hosts and other schemes are refused.
TEST(PageAddress, OnlyThePagesOwnOriginMapsToTheRouter) {
    struct Case {
        std::string uri;
        std::string target; // "" when refused
    } cases[] = {
        {"vire://app", "/"},
        {"vire://app/", "/"},
        {"vire://app/ui/state?x=1", "/ui/state?x=1"},
        {"vire://app.example/", ""},
        {"vire://apps/", ""},
        {"vire://app@evil/", ""},
        {"https://app/", ""},
        {"about:blank", ""},
    };
    for (const Case& c : cases) {
        // isPageAddress agrees with routerTarget being non-empty; the bare origin maps to "/", and
        // path and query pass through unchanged.
        EXPECT_EQ(routerTarget(c.uri), c.target) << c.uri;
        EXPECT_EQ(isPageAddress(c.uri), !c.target.empty()) << c.uri;
    }
}

} // namespace
} // namespace vire
