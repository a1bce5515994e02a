// Page commands (mavocmd://<group>/<action>?<query>), the game window's
// navigation policy and opening addresses in the desktop's browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "discord.hpp"
#include "url.hpp"

namespace quenmar {

inline constexpr std::string_view COMMAND_SCHEME = "mavocmd";

std::optional<std::string> query_value(const Url& command, std::string_view key);
std::optional<double> query_number(const Url& command, std::string_view key);
std::vector<std::string> collect_query_pairs(const Url& command);

void dispatch_command(App& app, const Url& command);

// What the command table hands on to other modules. Each member starts out
// calling the module itself; tests put recorders in their place to see what
// a command handed on without running the module behind it.
struct CommandHandoffs {
  std::function<void(App&, std::string_view url)> open_external;
  std::function<void(App&)> try_launch;
  std::function<void(App&)> refresh_tray;
  std::function<void(App&, const std::string& token)> accept_pairing_token;
  std::function<void(const std::string& dir)> send_to_broker;
  std::function<void(std::string_view payload)> set_page_card;
  std::function<void(PresenceMsg message)> send_presence;
};
CommandHandoffs& command_handoffs();
CommandHandoffs default_command_handoffs();
bool on_game_navigation(App& app, const Url& address);
// A navigation inside one of the game page's frames; true lets it proceed.
bool on_game_frame_navigation(const Url& address);
// The presence card for a page of the site: the default card, with the
// activity of the game page read from its query.
PresenceCard route_card(const Url& address);
void open_external(App& app, std::string_view text);

}  // namespace quenmar
