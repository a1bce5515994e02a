// The tray icon that keeps the client resident while the Steam relay is live.
#pragma once

#include <atomic>
#include <string>

#include "app.hpp"

namespace quenmar {

inline constexpr std::string_view TRAY_ID = "mavo-steam-tray";

extern std::atomic<bool> TRAY_CREATED;

// What the tray shows since the last creation or refresh that found it, so
// that a refresh which would change nothing is not queued at all.
enum class TrayShows {
  Unknown,     // no tray yet, or it could not be found
  Created,     // the status text of its creation under the creation tooltip
  Connecting,  // "Steam: connecting…" and "Quenmar"
  Connected,   // "Steam: connected" and "Quenmar — Steam ready"
};
extern std::atomic<TrayShows> TRAY_SHOWS;

void refresh_tray(App& app);
void build_tray(App& app);
Menu build_tray_menu(App& app, const std::string& status_text);
void on_tray_icon_event(App& app, const TrayIconEvent& event);
void on_tray_menu_event(App& app, const std::string& item_id);
void show_game(App& app);

}  // namespace quenmar
