// Page commands (mavocmd://<group>/<action>?<query>), the game window's
// navigation policy and opening addresses in the desktop's browser.
#pragma once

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
bool on_game_navigation(App& app, const Url& address);
// The presence card for a page of the site: the default card, with the
// activity of the game page read from its query.
PresenceCard route_card(const Url& address);
void open_external(App& app, std::string_view text);

}  // namespace quenmar
