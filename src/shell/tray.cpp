#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <thread>

#include "config/config.h"
#include "shell/pixbuf.h"
#include "shell/tray_text.h"

namespace vire::shell {

namespace {

constexpr guint tickSeconds = 3;
constexpr const char* iconName = "vire-tray";

struct Tray {
    TrayOptions options;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* allowItem = nullptr;
    gulong allowHandler = 0;
    std::string text = trayStartText;
    // Only where no tray host is found: the older kind of tray icon, which has a tooltip and a
    // left click of its own.
    GtkStatusIcon* fallbackIcon = nullptr;
};

// The icon reaches tray hosts as a file in a folder of this user's only.
std::string writeIconFolder(const std::string& png) {
    const std::string folder = std::string(g_get_user_runtime_dir()) + "/vire";
    makeDirs(folder, 0700);
    writeFile0600(folder + "/" + iconName + ".png", png);
    return folder;
}

GtkWidget* addItem(GtkWidget* menu, GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void addSeparator(GtkWidget* menu) {
    addItem(menu, gtk_separator_menu_item_new());
}

void runAction(GtkMenuItem*, gpointer action) {
    (*static_cast<std::function<void()>*>(action))();
}

// Stores the state this click produced, never a later reading of the item: a tick between the
// flip and the save must not undo the click.
void storeAllowed(GtkCheckMenuItem* item, gpointer data) {
    const bool enabled = gtk_check_menu_item_get_active(item);
    App* app = static_cast<Tray*>(data)->options.app;
    std::thread([app, enabled] {
        app->store.Update([&](Config& c) { c.enabled = enabled; });
    }).detach();
}

void buildMenu(Tray& tray) {
    tray.menu = gtk_menu_new();
    GtkWidget* open = addItem(tray.menu, gtk_menu_item_new_with_label("Open Vire"));
    g_signal_connect(open, "activate", G_CALLBACK(runAction), &tray.options.open);
    addSeparator(tray.menu);
    tray.allowItem = addItem(tray.menu, gtk_check_menu_item_new_with_label("Allow phone access"));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray.allowItem),
                                   tray.options.app->store.Snapshot().enabled);
    tray.allowHandler =
        g_signal_connect(tray.allowItem, "toggled", G_CALLBACK(storeAllowed), &tray);
    addSeparator(tray.menu);
    GtkWidget* quit = addItem(tray.menu, gtk_menu_item_new_with_label("Quit Vire"));
    g_signal_connect(quit, "activate", G_CALLBACK(runAction), &tray.options.quit);
    gtk_widget_show_all(tray.menu);
    // Tray hosts give no left click; a middle click opens the window.
    app_indicator_set_secondary_activate_target(tray.indicator, open);
}

Tray* trayOf(AppIndicator* indicator) {
    return static_cast<Tray*>(g_object_get_data(G_OBJECT(indicator), "vire-tray"));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* makeFallbackIcon(AppIndicator* indicator) {
    Tray* tray = trayOf(indicator);
    GdkPixbuf* pixbuf = pixbufOf(tray->options.iconPng);
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    if (pixbuf) g_object_unref(pixbuf);
    gtk_status_icon_set_title(icon, "Vire");
    gtk_status_icon_set_tooltip_text(icon, tray->text.c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer t) {
                         static_cast<Tray*>(t)->options.open();
                     }),
                     tray);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer t) {
                         gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Tray*>(t)->menu), nullptr);
                     }),
                     tray);
    tray->fallbackIcon = icon;
    return icon;
}

void dropFallbackIcon(AppIndicator* indicator, GtkStatusIcon* icon) {
    trayOf(indicator)->fallbackIcon = nullptr;
    g_object_unref(icon);
}

void showStatus(Tray& tray, const std::string& text) {
    if (text == tray.text) return;
    tray.text = text;
    // Tray hosts show no tooltip: the title carries the status.
    app_indicator_set_title(tray.indicator, text.c_str());
    if (tray.fallbackIcon) gtk_status_icon_set_tooltip_text(tray.fallbackIcon, text.c_str());
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The check mark follows the configuration, so a change from the page shows here too.
void showAllowed(Tray& tray, bool enabled) {
    auto* item = GTK_CHECK_MENU_ITEM(tray.allowItem);
    if (gtk_check_menu_item_get_active(item) == enabled) return;
    g_signal_handler_block(item, tray.allowHandler);
    gtk_check_menu_item_set_active(item, enabled);
    g_signal_handler_unblock(item, tray.allowHandler);
}

// Every three seconds on the main loop, the first three seconds after the start: the widgets it
// updates live there.
gboolean trayStatusLoop(gpointer data) {
    Tray& tray = *static_cast<Tray*>(data);
    showStatus(tray, trayStatusText(tray.options.app->status()));
    showAllowed(tray, tray.options.app->store.Snapshot().enabled);
    return G_SOURCE_CONTINUE;
}

} // namespace

void createTray(const TrayOptions& options) {
    auto* tray = new Tray{options}; // lives as long as the program
    // Where no tray host answers, our own icon stands in: left click opens, right click menus.
    auto* kind = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    kind->fallback = makeFallbackIcon;
    kind->unfallback = dropFallbackIcon;
    const std::string folder = writeIconFolder(options.iconPng);
    tray->indicator = app_indicator_new_with_path(
        "vire", iconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    g_object_set_data(G_OBJECT(tray->indicator), "vire-tray", tray);
    app_indicator_set_title(tray->indicator, trayStartText);
    buildMenu(*tray);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_timeout_add_seconds(tickSeconds, trayStatusLoop, tray);
}

} // namespace vire::shell
