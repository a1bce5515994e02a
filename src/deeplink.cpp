/*
 * Turns link texts into a server address with an optional mod and brings the game window to it.
 * Links enter through the command line, the deep-link service's current list and its later events;
 * all three meet in handle_links, which acts on the first one that parse_link accepts. Once the
 * launched flag is set, the link goes to navigate_to_link; before that, or when there is no game
 * window, it waits in the AppState slot until take_pending_link collects it. That slot holds one
 * link behind a mutex, so a newer link replaces an older one.
 */
#include "deeplink.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "log.hpp"
#include "text.hpp"

namespace quenmar {

namespace {

constexpr std::array<std::string_view, 2> SCHEMES = {"mavo", "quenmar"};
constexpr std::array<std::string_view, 3> ADDRESS_KEYS = {"ip", "server", "connect"};
constexpr std::array<std::string_view, 3> MOD_KEYS = {"mod", "game", "gamedir"};
constexpr std::array<std::string_view, 2> MODS = {MOD_FERRO, MOD_LUMBRA};
constexpr std::size_t MAX_HOST_BYTES = 253;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view word) {
  for (auto entry : table)
    if (entry == word) return true;
  return false;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// 1 to 65535, with one optional leading "+" and any number of leading zeros.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after each digit also prevents overflow: value was at most 65535 before the digit,
    // so it cannot pass 655359. "+07777" gives 7777.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool host_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Only the shape is checked; label lengths and the placement of "-" inside
// the name are left to the game server's own resolver.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > MAX_HOST_BYTES) return false;
  for (char c : host)
    if (!host_byte_allowed(c)) return false;
  auto edge = [](char c) { return c == '.' || c == '-'; };
  if (edge(host.front()) || edge(host.back())) return false;
  return host.find("..") == std::string_view::npos;
}

// Returns the entry of MODS and not the lowered copy, because DeepLink keeps a string_view, which
// must point to text that outlives the link.
std::optional<std::string_view> mod_word(std::string_view value) {
  auto word = ascii_lower(trim_ws(value));
  for (auto mod : MODS)
    if (mod == word) return mod;
  return std::nullopt;
}

// The "connect?pairs" form. Values are taken as written: the desktop hands
// over links unescaped, and a percent-encoded address is refused on purpose.
std::optional<DeepLink> parse_connect_query(std::string_view query) {
  std::optional<std::string> address;
  std::optional<std::string_view> mod;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    // Moved on before the continue below, so a piece without "=" cannot stall the loop. After the
    // last piece start is size + 1, which ends it.
    start = end + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = ascii_lower(piece.substr(0, eq));
    auto value = piece.substr(eq + 1);
    // The first address that parses wins, and a refused one leaves the place open for a later key;
    // mods work the same way. "ip=bad&server=host:7777&mod=FERRO" gives the server host:7777 and
    // the mod ferro.
    if (!address && one_of(ADDRESS_KEYS, key)) {
      if (auto parsed = parse_address(value)) address = std::move(parsed->server);
    } else if (!mod && one_of(MOD_KEYS, key)) {
      mod = mod_word(value);
    }
  }
  if (!address) return std::nullopt;
  return DeepLink{std::move(*address), mod};
}

void route_link(App& app, const DeepLink& link) {
  if (app.state().launched.load())
    navigate_to_link(app, link);
  else
    store_pending_link(app.state(), link);
}

}  // namespace

std::optional<DeepLink> parse_link(std::string_view text) {
  text = trim_ws(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  if (!one_of(SCHEMES, ascii_lower(text.substr(0, sep)))) return std::nullopt;
  auto rest = strip_trailing_slashes(text.substr(sep + 3));

  // The query is looked for before the slash, because its values may contain slashes. What remains
  // is either connect/host:port or a bare host:port.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (!ascii_iequals(rest.substr(0, q), "connect")) return std::nullopt;
    return parse_connect_query(rest.substr(q + 1));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (!ascii_iequals(rest.substr(0, slash), "connect")) return std::nullopt;
    return parse_address(rest.substr(slash + 1));
  }
  return parse_address(rest);
}

std::optional<DeepLink> parse_address(std::string_view text) {
  text = strip_trailing_slashes(trim_ws(text));
  // The last colon splits host from port. valid_host then refuses a host that still holds a colon
  // or brackets, which rules out IPv6 literals. The port is written back from its number, so
  // "host:07777" becomes "host:7777" and both spellings compare equal.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port || !valid_host(host)) return std::nullopt;
  return DeepLink{std::string(host) + ":" + std::to_string(*port), std::nullopt};
}

void handle_links(App& app, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (auto link = parse_link(text)) {
      log::info(log::DEEPLINK, "deep link: connect to {}", display(*link));
      route_link(app, *link);
      return;
    }
    // Plain arguments and web addresses are passed over in silence.
    if (text.find("://") != std::string::npos && !text.starts_with("http"))
      log::warn(log::DEEPLINK, "ignoring unusable deep link: {}", text);
  }
}

void navigate_to_link(App& app, const DeepLink& link) {
  auto game = app.get_window("game");
  if (!game) {
    store_pending_link(app.state(), link);
    return;
  }
  auto url = play_url(link);
  log::info(log::GAME, "deep link -> {}", url.href());
  // After a failed navigation the link is dropped, not stored for later, and the window is neither
  // restored nor focused.
  if (auto done = game->navigate(url.href()); !done) {
    log::error(log::GAME, "navigate failed: {}", done.error());
    return;
  }
  // No show: a window hidden to the tray stays the window shell's business.
  (void)game->unminimize();
  (void)game->focus();
}

void store_pending_link(AppState& state, DeepLink link) {
  std::lock_guard<std::mutex> lock(state.pending_link_mu);
  state.pending_link = std::move(link);
}

std::optional<DeepLink> take_pending_link(AppState& state) {
  std::lock_guard<std::mutex> lock(state.pending_link_mu);
  auto link = std::move(state.pending_link);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would return a leftover link.
  state.pending_link.reset();
  return link;
}

Url play_url(const std::optional<DeepLink>& link) {
  auto url = origin_url();
  if (!link) {
    url.set_path("/");
    return url;
  }
  url.set_path("/play");
  QueryPairs pairs{{"connect", link->server}};
  if (link->mod) pairs.emplace_back("mod", std::string(*link->mod));
  auto query = form_urlencoded_serialize(pairs);
  // A query already in the configured origin stays in front and the link's pairs follow it, joined
  // by "&". The origin's path, in contrast, has been replaced.
  auto existing = url.query();
  if (existing && !existing->empty()) query = *existing + "&" + query;
  url.set_query(query);
  return url;
}

void on_deep_link_event(App& app, const std::string& payload) {
  // The last argument makes bad JSON give a discarded value in place of an exception.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return;
  std::vector<std::string> links;
  for (const auto& item : json) {
    // One item that is not a string or not a URL discards the whole batch, good links before it
    // included; nothing is routed until the loop has finished.
    if (!item.is_string()) return;
    auto url = Url::parse(item.get_ref<const std::string&>());
    if (!url) return;
    links.push_back(url->href());
  }
  handle_links(app, links);
}

void setup_deep_links(App& app, const std::vector<std::string>& arguments) {
  if (auto registered = app.register_deep_link_schemes(); !registered)
    log::warn(log::LIB, "could not register the deep link schemes: {}", registered.error());
  // The callback keeps a reference to app, so app must outlive the subscription.
  app.on_deep_link([&app](const std::string& payload) { on_deep_link_event(app, payload); });
  if (arguments.size() > 1) handle_links(app, {arguments.begin() + 1, arguments.end()});
  auto current = app.current_deep_links();
  // These links come after the command line's, so before launch one found here replaces a link
  // stored from there.
  if (current && *current) handle_links(app, **current);
}

}  // namespace quenmar
