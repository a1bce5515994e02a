// Deep links: parsing, routing to the game window, and the game page address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "deeplink_types.hpp"
#include "url.hpp"

namespace quenmar {

std::optional<DeepLink> parse_link(std::string_view text);
std::optional<DeepLink> parse_address(std::string_view text);
void handle_links(App& app, const std::vector<std::string>& texts);
void navigate_to_link(App& app, const DeepLink& link);
void store_pending_link(AppState& state, DeepLink link);
std::optional<DeepLink> take_pending_link(AppState& state);
Url play_url(const std::optional<DeepLink>& link);
void on_deep_link_event(App& app, const std::string& payload);

// The deep-link steps of start-up, in their order: register the schemes with
// the desktop (a failure is logged and start-up goes on), subscribe to new
// links, route the command line after the program path, then the links the
// deep-link service was handed for this launch.
void setup_deep_links(App& app, const std::vector<std::string>& arguments);

}  // namespace quenmar
