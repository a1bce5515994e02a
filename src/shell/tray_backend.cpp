// The tray component: an application indicator (StatusNotifierItem) with a
// GTK menu.
//
// The indicator library is loaded when the first tray is made, not linked,
// so the client still runs on desktops that do not have it; creation then
// fails and the next refresh tries again. What the indicator can and cannot
// do shapes the Tray interface here:
// - It has no tooltip of its own; its title is what tray hosts show in its
//   place, so set_tooltip sets the title.
// - A left click always opens the menu on the tray hosts that use it, and
//   no click reaches the application, so icon events are never raised and
//   TraySpec::menu_on_left_click cannot be honoured. The one click it does
//   pass on, the middle click, activates the "open" item when there is one.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <memory>

#include "services.hpp"
#include "tray_icon_file.hpp"

namespace quenmar::shell {

namespace {

constexpr std::array<const char*, 4> INDICATOR_LIBRARIES = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

// The C API of the indicator library, as far as the client uses it. The
// values are those of AppIndicatorCategory and AppIndicatorStatus.
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;

struct IndicatorApi {
  GObject* (*make)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject* self, int status) = nullptr;
  void (*set_menu)(GObject* self, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(GObject* self, const char* path) = nullptr;
  void (*set_title)(GObject* self, const char* title) = nullptr;                    // optional
  void (*set_secondary_activate_target)(GObject* self, GtkWidget* item) = nullptr;  // optional
};

template <class F>
void bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
}

std::optional<IndicatorApi> open_library(const char* name) {
  // Never closed: the library registers GObject types that must outlive every tray.
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  IndicatorApi api;
  bind(library, "app_indicator_new", api.make);
  bind(library, "app_indicator_set_status", api.set_status);
  bind(library, "app_indicator_set_menu", api.set_menu);
  bind(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path);
  bind(library, "app_indicator_set_title", api.set_title);
  bind(library, "app_indicator_set_secondary_activate_target", api.set_secondary_activate_target);
  if (!api.make || !api.set_status || !api.set_menu || !api.set_icon_theme_path) return std::nullopt;
  return api;
}

// Loaded once it has been found; until then every creation looks again, so
// a library installed while the client runs is picked up.
Result<const IndicatorApi*> indicator_api() {
  static std::optional<IndicatorApi> loaded;
  if (loaded) return &*loaded;
  for (const char* name : INDICATOR_LIBRARIES) {
    if (auto api = open_library(name)) {
      loaded = *api;
      return &*loaded;
    }
  }
  return err(
      "no indicator library could be loaded (libayatana-appindicator3.so.1, libappindicator3.so.1, "
      "libayatana-appindicator3.so, libappindicator3.so)");
}

// Handlers shared by the tray and its menu items: an item may still be
// activated while a menu is being replaced.
using MenuHandler = std::function<void(const std::string&)>;

struct ItemBinding {
  std::string id;
  std::shared_ptr<MenuHandler> handler;
};

void menu_item_activate_cb(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  if (*binding->handler) (*binding->handler)(binding->id);
}

void free_binding_cb(gpointer data, GClosure*) {
  delete static_cast<ItemBinding*>(data);
}

struct GtkMenuParts {
  GtkWidget* menu = nullptr;  // owned: a reference of our own
  GtkWidget* open_item = nullptr;
};

GtkMenuParts build_gtk_menu(const Menu& menu, const std::shared_ptr<MenuHandler>& handler) {
  GtkMenuParts parts;
  parts.menu = gtk_menu_new();
  g_object_ref_sink(parts.menu);
  for (const auto& item : menu) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(menu_item_activate_cb),
                            new ItemBinding{item.id, handler}, free_binding_cb, GConnectFlags(0));
      if (item.id == "open") parts.open_item = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parts.menu), widget);
  }
  gtk_widget_show_all(parts.menu);
  return parts;
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(const IndicatorApi& api, GObject* indicator, std::shared_ptr<MenuHandler> handler)
      : api_(api), indicator_(indicator), handler_(std::move(handler)) {}
  ~IndicatorTray() override {
    g_object_unref(indicator_);
    drop_menu();
  }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Status set_tooltip(const std::string& text) override {
    if (!api_.set_title) return err("this indicator library has no title to show as a tooltip");
    api_.set_title(indicator_, text.c_str());
    return {};
  }

  Status set_menu(const Menu& menu) override {
    auto parts = build_gtk_menu(menu, handler_);
    // The indicator checks its middle-click target against each new menu,
    // so the target of the old menu is cleared first.
    if (api_.set_secondary_activate_target) api_.set_secondary_activate_target(indicator_, nullptr);
    api_.set_menu(indicator_, GTK_MENU(parts.menu));
    if (api_.set_secondary_activate_target) api_.set_secondary_activate_target(indicator_, parts.open_item);
    // The old menu goes only once the indicator shows the new one.
    drop_menu();
    menu_ = parts.menu;
    return {};
  }

 private:
  // A menu is kept alive by its own popup window, so it is destroyed, not
  // merely released.
  void drop_menu() {
    if (!menu_) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  const IndicatorApi& api_;
  GObject* indicator_;
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<MenuHandler> handler_;
};

// Without a tray host on the bus, libayatana-appindicator 0.5.92 shows a
// GtkStatusIcon instead and looks for the indicator's icon folder in the
// icon theme's search path; that search only stops inside the list when it
// finds the folder there, and otherwise reads on past the list's end. With
// the folder in the list already, it stops where it finds it. Remove once
// the library bounds its search by the list's length.
void add_to_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = dir.string() == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

Result<std::shared_ptr<Tray>> create_tray_backend(TraySpec spec) {
  auto api = indicator_api();
  if (!api) return err(api.error());
  auto dir = private_icon_dir();
  if (!dir) return err(dir.error());
  auto icon = write_tray_icon(spec.icon, *dir);
  if (!icon) return err(icon.error());
  add_to_icon_search_path(*dir);

  GObject* indicator =
      (*api)->make(spec.id.c_str(), std::string(TRAY_ICON_NAME).c_str(), CATEGORY_APPLICATION_STATUS);
  if (!indicator) return err("the indicator library could not make an indicator");
  (*api)->set_icon_theme_path(indicator, dir->c_str());
  (*api)->set_status(indicator, STATUS_ACTIVE);

  auto tray = std::make_shared<IndicatorTray>(**api, indicator,
                                              std::make_shared<MenuHandler>(std::move(spec.on_menu_event)));
  (void)tray->set_tooltip(spec.tooltip);
  (void)tray->set_menu(spec.menu);
  return std::shared_ptr<Tray>(tray);
}

}  // namespace quenmar::shell
