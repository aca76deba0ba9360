#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vire::test {

// A tray icon that registered with the stand-in host: its owner on the bus and its object.
struct TrayItem {
    std::string busName;
    std::string path;
    bool operator==(const TrayItem&) const = default;
};

// One entry of a tray icon's menu as the menu protocol describes it; the root has id 0. Fields
// the item leaves out take the protocol's defaults.
struct MenuEntry {
    int id = 0;
    std::string label;             // as sent: GTK mnemonics keep their "_"
    std::string type = "standard"; // or "separator"
    std::string toggleType;        // "", "checkmark" or "radio"
    int toggleState = -1;          // 0 off, 1 on, -1 none
    bool enabled = true;
    bool visible = true;
    std::vector<MenuEntry> children;
};

// A copy of the first entry under root with this label, depth first (a copy, so that it may be
// looked up in a menu read for the occasion).
std::optional<MenuEntry> findEntry(const MenuEntry& root, const std::string& label);

// A desktop tray of the test's own on a session bus: it serves the status notifier watcher, so
// tray icons register with it instead of falling back to an X11 icon, and reads and clicks their
// menus as a panel would.
class FakeTrayHost {
  public:
    explicit FakeTrayHost(const std::string& busAddress);
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // The first item to register; nothing when none did within the limit.
    std::optional<TrayItem> waitForItem(std::chrono::milliseconds limit);
    // A property of the item (Title, IconName, IconThemePath, Status, Menu…): strings and object
    // paths as they are, other values in GVariant text form. Throws the bus error (no such
    // property, the item gone).
    std::string property(const TrayItem& item, const std::string& name);
    // The item's whole menu, read afresh.
    MenuEntry menu(const TrayItem& item);
    // Clicks a menu entry by its id.
    void click(const TrayItem& item, int id);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vire::test
