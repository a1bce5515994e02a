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
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

constexpr std::string_view UNTRUSTED_COMMAND_NAVIGATION =
    "ignoring bridge command navigation from untrusted document origin";

void refuse_unsupported(const std::string& scheme, const Url& address) {
  // A data: address carries its whole document, so the record shows its start.
  log::warn(log::BRIDGE, "blocked navigation to unsupported scheme {}: {}", scheme,
            cut_for_record(address.href()));
}

// Documents the site can own that are not its pages: an empty one, and
// those that the site's own scripts made from their data. A data: document
// or a blob: of another origin would pass for the site's page in a window
// without an address bar (a sign-in form, say); browsers refuse top-level
// data: navigations for the same reason. Frames may still show them.
bool is_inert_main_frame_document(const std::string& scheme, const Url& address) {
  if (scheme == "about") return address.path() == "blank";
  if (scheme == "blob") return is_bridge_document(address.origin());
  return false;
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

// The web view names no document that started a navigation: a frame may
// make the main frame navigate (a script setting top.location after the
// player's click, a link or form aimed at _top, a sandbox that allows top
// navigation), and the navigation then looks like the site's own. So no
// navigation to the command scheme runs a command in the game window; the
// page script sends the site's own command links over the title instead.
bool on_game_navigation(App& app, const Url& address) {
  const std::string scheme = address.scheme();
  if (scheme == COMMAND_SCHEME) {
    log::warn(log::BRIDGE, UNTRUSTED_COMMAND_NAVIGATION);
    return false;
  }
  if (scheme != "http" && scheme != "https") {
    if (is_inert_main_frame_document(scheme, address)) return true;
    refuse_unsupported(scheme, address);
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
  refuse_unsupported(scheme, address);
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
