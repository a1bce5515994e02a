// The tray icon that keeps the client resident while the Steam relay is live.
#pragma once

#include <atomic>
#include <string>

#include "app.hpp"

namespace quenmar {

inline constexpr std::string_view TRAY_ID = "mavo-steam-tray";

extern std::atomic<bool> TRAY_CREATED;

void refresh_tray(App& app);
void build_tray(App& app);
Menu build_tray_menu(App& app, const std::string& status_text);
void on_tray_icon_event(App& app, const TrayIconEvent& event);
void on_tray_menu_event(App& app, const std::string& item_id);
void show_game(App& app);

}  // namespace quenmar
