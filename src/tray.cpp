#include "tray.hpp"

#include <memory>

#include "context.hpp"
#include "discord.hpp"
#include "log.hpp"
#include "steam.hpp"

namespace quenmar {

std::atomic<bool> TRAY_CREATED{false};
std::atomic<TrayShows> TRAY_SHOWS{TrayShows::Unknown};

namespace {

// Set while a refresh waits on the event loop. That refresh reads the flags
// only when it runs, so it shows whatever later callers would have shown and
// they need not queue another: a backend that repeats "ready" cannot fill
// the event loop with rebuilds.
std::atomic<bool> refresh_pending{false};

// Clears the flag should the event loop drop the refresh without running it
// (it has ended), so that the flag never outlives the refresh it stands for.
struct PendingRefresh {
  bool ran = false;
  ~PendingRefresh() {
    if (!ran) refresh_pending.store(false);
  }
};

struct TrayTexts {
  const char* status;
  const char* tooltip;  // used from the first refresh after creation on
  TrayShows shows;      // what the tray shows once a refresh has set these
};

TrayTexts texts_for(bool steam_connected) {
  if (steam_connected) return {"Steam: connected", "Quenmar — Steam ready", TrayShows::Connected};
  return {"Steam: connecting…", "Quenmar", TrayShows::Connecting};
}

// Later refreshes change only the texts; a tray that has gone missing, or a
// failure to update it, leaves nothing to report to the player.
void refresh_existing(App& app, const TrayTexts& texts) {
  bool found = false;
  if (auto tray = app.get_tray(TRAY_ID)) {
    found = true;
    (void)tray->set_tooltip(texts.tooltip);
  }
  if (auto tray = app.get_tray(TRAY_ID)) {
    found = true;
    (void)tray->set_menu(build_tray_menu(app, texts.status));
  }
  // A tray that could not be found shows nothing we know of, so the next
  // refresh looks for it again.
  TRAY_SHOWS.store(found ? texts.shows : TrayShows::Unknown);
}

// The menu is plain data here: making its GTK items is the tray backend's
// part of creating the tray, so a failure there is a failure to create it.
void create(App& app, const TrayTexts& texts) {
  TraySpec spec;
  spec.id = std::string(TRAY_ID);
  // The flag-dependent tooltip only shows from the next refresh on.
  spec.tooltip = std::string(PRODUCT_NAME);
  spec.menu = build_tray_menu(app, texts.status);
  spec.menu_on_left_click = false;
  spec.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  spec.on_icon_event = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };

  auto icon = app.default_window_icon();
  if (!icon) {
    log::error(log::TRAY, "tray: this build has no window icon, so there is nothing to show");
    return;
  }
  spec.icon = std::move(*icon);
  if (auto created = app.create_tray(std::move(spec)); !created) {
    log::error(log::TRAY, "tray: could not create the icon: {}", created.error());
    return;
  }
  // The creation tooltip is the product name whatever the flag says: the
  // texts of a refresh while connecting, but not those of one while connected.
  TRAY_SHOWS.store(texts.shows == TrayShows::Connecting ? TrayShows::Connecting : TrayShows::Created);
  TRAY_CREATED.exchange(true);
  log::info(log::TRAY, "tray: created (the client now stays resident for Steam)");
}

}  // namespace

void refresh_tray(App& app) {
  if (TRAY_CREATED.load() && TRAY_SHOWS.load() == texts_for(BROKER_STATE.steam_connected.load()).shows)
    return;
  if (refresh_pending.exchange(true)) return;
  auto pending = std::make_shared<PendingRefresh>();
  auto posted = app.post([&app, pending] {
    // Cleared before the flags are read: a change after this point queues
    // a refresh of its own.
    pending->ran = true;
    refresh_pending.store(false);
    build_tray(app);
  });
  if (!posted) log::warn(log::TRAY, "tray: could not reach the event loop: {}", posted.error());
}

void build_tray(App& app) {
  auto texts = texts_for(BROKER_STATE.steam_connected.load());
  if (TRAY_CREATED.load())
    refresh_existing(app, texts);
  else
    create(app, texts);
}

Menu build_tray_menu(App&, const std::string& status_text) {
  return Menu{
      MenuItem::item("status", status_text, false),
      MenuItem::item("open", "Open Quenmar", true),
      MenuItem::sep(),
      MenuItem::item("quit", "Quit", true),
  };
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::State::Up)
    show_game(app);
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_game(app);
  } else if (item_id == "quit") {
    // Set first: the run-event handler lets this exit through only once
    // the player's choice is visible to it.
    BROKER_STATE.quitting.store(true);
    app.exit(0);
  }
}

void show_game(App& app) {
  auto game = app.get_window("game");
  if (!game) {
    log::warn(log::TRAY, "tray: the game window is gone, nothing to show");
    return;
  }
  (void)game->show();
  (void)game->unminimize();
  (void)game->focus();
  send_presence(presence::Visible{true});
}

}  // namespace quenmar
