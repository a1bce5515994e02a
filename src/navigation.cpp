// The game window's navigation policy: which addresses it may follow, what
// the site's pages mean for fullscreen and presence, and opening everything
// else in the desktop's browser.
#include <optional>
#include <string>

#include "bridge.hpp"
#include "config.hpp"
#include "discord.hpp"
#include "game.hpp"
#include "log.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

constexpr std::string_view UNTRUSTED_COMMAND_NAVIGATION =
    "ignoring bridge command navigation from untrusted document origin";

// Commands by navigation bypass the title bridge's host rule unless the
// same rule is applied here: any sub-domain of the site may be shown in the
// game window, but only the site's front hosts may drive the client. The
// document judged is the one the main frame has committed, not the address
// the web view reports while another load is under way.
void dispatch_from_game_document(App& app, const Url& command) {
  auto game = app.get_window("game");
  auto current = game ? game->committed_document() : Result<CommittedDocument>(err("no game window"));
  if (!current || !is_bridge_document(current->address)) {
    log::warn(log::BRIDGE, UNTRUSTED_COMMAND_NAVIGATION);
    return;
  }
  dispatch_command(app, command);
}

// The play page goes fullscreen at once; any other site page leaves it
// after a pause, unless another navigation comes first.
void auto_fullscreen(App& app, const Url& address) {
  const bool play = is_play_path(address.path());
  const std::uint64_t generation = app.state().nav_generation.fetch_add(1) + 1;
  if (play) {
    set_fullscreen_from_nav(app, true);
    return;
  }
  spawn_thread([&app, generation] { fullscreen_debounce(app, generation); });
}

bool has_key(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return true;
  return false;
}

}  // namespace

PresenceCard route_card(const Url& address) {
  PresenceCard card = default_card();
  if (!is_play_path(address.path())) return card;
  const QueryPairs pairs = form_urlencoded_parse(address.query().value_or(""));
  if (has_key(pairs, "match"))
    card.details = "In a competitive match";
  else if (has_key(pairs, "connect"))
    card.details = "Connecting to a server";
  else if (has_key(pairs, "host"))
    card.details = "Hosting a co-op game";
  else
    card.details = "Finding a server";
  for (const auto& [k, v] : pairs) {
    if (k == "mod" && v == "lumbra") {
      card.small_image = "lumbra";
      card.small_text = "Lumbrana";
      break;
    }
  }
  return card;
}

bool on_game_navigation(App& app, const Url& address) {
  const std::string scheme = address.scheme();
  if (scheme == COMMAND_SCHEME) {
    dispatch_from_game_document(app, address);
    return false;
  }
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme != "http" && scheme != "https") {
    log::warn(log::BRIDGE, "blocked navigation to unsupported scheme {}: {}", scheme, address.href());
    return false;
  }
  if (!is_trusted_host(view_of(address.host())).value_or(false)) {
    open_external(app, address.href());
    return false;
  }
  if (!env_switch("MAVO_NO_AUTO_FULLSCREEN")) auto_fullscreen(app, address);
  send_presence(presence::RouteCard{route_card(address)});
  return true;
}

// A frame inside the page is not the window: it may show any site's page
// or a document of its own, and never changes fullscreen, the route card or
// the desktop. Its commands are never honoured.
bool on_game_frame_navigation(const Url& address) {
  const std::string scheme = address.scheme();
  if (scheme == COMMAND_SCHEME) {
    log::warn(log::BRIDGE, UNTRUSTED_COMMAND_NAVIGATION);
    return false;
  }
  if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data")
    return true;
  log::warn(log::BRIDGE, "blocked navigation to unsupported scheme {}: {}", scheme, address.href());
  return false;
}

void open_external(App& app, std::string_view text) {
  auto url = Url::parse(text);
  if (!url) {
    log::warn(log::BRIDGE, "refusing to open unparseable url: {}", text);
    return;
  }
  const std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https") {
    log::warn(log::BRIDGE, "refusing to open non-http url: {}", text);
    return;
  }
  if (auto st = app.open_url(url->href()); !st)
    log::error(log::BRIDGE, "failed to open {} externally: {}", text, st.error());
}

}  // namespace quenmar
