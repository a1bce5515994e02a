// Temporary stand-ins, on the game branch only, for functions that other
// modules own (URL parsing, configuration, deep links, the boot window, the
// command table and presence). They do just enough for the game window's
// tests and are replaced by the real modules when the branches meet.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "boot.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "context.hpp"
#include "deeplink.hpp"
#include "discord.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

// The form that split_url produces and serialize writes back. A missing host marks a URL without
// an authority, such as "mailto:x". Query and fragment are held without their marks, so an empty
// one still differs from an absent one.
struct UrlParts {
  std::string scheme;
  std::string userinfo;  // with its "@" when present
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// For these schemes split_url accepts backslashes as slashes, lower-cases the host and fills in
// "/" for an empty path.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// nullopt means the scheme has no default here, so any written port is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The inverse of split_url. User info and port are written only with a host, and the user info
// brings its own "@".
std::string serialize(const UrlParts& p) {
  std::string out = p.scheme + ":";
  if (p.host) {
    out += "//" + p.userinfo + *p.host;
    if (p.port) out += ":" + std::to_string(*p.port);
  }
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

// Only spaces are escaped. Running it again changes nothing, which matters because the accessors
// split the stored href anew on each call.
std::string escape_spaces(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == ' ') ? std::string("%20") : std::string(1, c);
  return out;
}

// Splits the tail after the authority (or after "scheme:") into path, query, fragment.
void split_tail(std::string_view rest, UrlParts& p) {
  // The fragment is cut before the query is looked for, since it may contain a "?". Unlike path
  // and query, it keeps its spaces.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto qm = rest.find('?');
  if (qm != std::string_view::npos) {
    p.query = escape_spaces(rest.substr(qm + 1));
    rest = rest.substr(0, qm);
  }
  p.path = escape_spaces(rest);
}

Result<UrlParts> split_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  auto colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0])))
    return err("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return err("relative URL without a base");
  }
  UrlParts p;
  p.scheme = ascii_lower(input.substr(0, colon));
  std::string_view rest = input.substr(colon + 1);
  const bool special = is_special(p.scheme);
  if (p.scheme == "file" && rest.substr(0, 2) == "//")
    rest.remove_prefix(2);
  else if (special)
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  else if (rest.substr(0, 2) == "//")
    rest.remove_prefix(2);
  else {
    // No authority: the rest is path, query and fragment, and the host stays absent, which
    // has_opaque_path tests.
    split_tail(rest, p);
    return p;
  }
  // A backslash ends the authority only for special schemes, matching the slash handling above.
  auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto at = authority.rfind('@');
  // The last "@" is the divider, and it stays with the user info so that serialize can put the two
  // together unchanged.
  if (at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at + 1));
    authority = authority.substr(at + 1);
  }
  auto port_colon = authority.rfind(':');
  std::string_view host = authority;
  // With a "]" present the authority is left whole, so the colons of an IPv6 address are not taken
  // for a port separator.
  if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    host = authority.substr(0, port_colon);
    if (!port.empty()) {
      // At most five digits get through, so strtol sees 99999 at the largest and cannot overflow
      // before the range check.
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return err("invalid port number");
      long n = std::strtol(std::string(port).c_str(), nullptr, 10);
      if (n > 65535) return err("invalid port number");
      // An empty default compares unequal to any number, so such schemes keep their port. "ws"
      // with 80 drops it, and "http" with 8080 keeps it.
      if (default_port(p.scheme) != static_cast<std::uint16_t>(n)) p.port = static_cast<std::uint16_t>(n);
    }
  }
  if (host.find_first_of(" <>^|%\"") != std::string_view::npos) return err("invalid domain character");
  // "file" is exempt because its authority is normally empty.
  if (special && host.empty() && p.scheme != "file") return err("empty host");
  p.host = special ? ascii_lower(host) : std::string(host);
  split_tail(rest, p);
  // This runs after split_tail so that only the path changes; backslashes in the query and
  // fragment stay.
  if (special) std::replace(p.path.begin(), p.path.end(), '\\', '/');
  if (special && p.path.empty()) p.path = "/";
  return p;
}

// Dereferences without a check, so href must be text that split_url accepts, as parse stores it.
UrlParts parts_of(const std::string& href) {
  return *split_url(href);
}

}  // namespace

// Stores the normalised text, not the input, so href() can differ from what was passed in.
Result<Url> Url::parse(std::string_view input, const Url*) {
  auto parts = split_url(input);
  if (!parts) return err(parts.error());
  Url url;
  url.href_ = serialize(*parts);
  return url;
}

std::string Url::scheme() const {
  return parts_of(href_).scheme;
}
std::string Url::username() const {
  return "";
}
std::string Url::password() const {
  return "";
}
std::optional<std::string> Url::host() const {
  return parts_of(href_).host;
}
std::optional<std::uint16_t> Url::port() const {
  return parts_of(href_).port;
}
std::string Url::path() const {
  return parts_of(href_).path;
}
std::optional<std::string> Url::query() const {
  return parts_of(href_).query;
}
std::optional<std::string> Url::fragment() const {
  return parts_of(href_).fragment;
}
bool Url::has_opaque_path() const {
  return !parts_of(href_).host;
}

// The path goes in unescaped. A "?" or "#" in it would act as a delimiter the next time href_ is
// split, while spaces come back from path() as "%20".
void Url::set_path(std::string_view path) {
  auto p = parts_of(href_);
  p.path = std::string(path);
  if (p.path.empty() || p.path.front() != '/') p.path.insert(0, "/");
  href_ = serialize(p);
}

// nullopt removes the query, and an empty string leaves a bare "?". The fragment is kept in both
// cases.
void Url::set_query(std::optional<std::string_view> query) {
  auto p = parts_of(href_);
  p.query = query ? std::optional<std::string>(std::string(*query)) : std::nullopt;
  href_ = serialize(p);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The length test comes first, so both digits exist before they are read. A stray "%" falls
    // through and is copied.
    if (input[i] == '%' && i + 2 < input.size() && std::isxdigit(static_cast<unsigned char>(input[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(input[i + 2]))) {
      // Both characters are known to be hex digits and the value is at most 255, so stoi cannot
      // throw.
      out += static_cast<char>(std::stoi(std::string(input.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  while (!input.empty()) {
    auto amp = input.find('&');
    std::string_view pair_text = input.substr(0, amp);
    // The input has to advance before the empty-item test, or the continue would loop forever on
    // "&&".
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (pair_text.empty()) continue;
    auto eq = pair_text.find('=');
    std::string key(pair_text.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair_text.substr(eq + 1));
    // Plus signs are replaced before decoding so that "%2B" survives as a real "+".
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(to_valid_utf8(percent_decode(key)), to_valid_utf8(percent_decode(value)));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  auto encode = [](const std::string& s) {
    std::string out;
    // Works on bytes, so one non-ASCII character becomes several escapes, such as "%C3%A9" for a
    // two-byte letter.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // An encoded pair contains at least "=", so a non-empty out reliably means a pair came before.
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

std::string origin() {
  std::string o = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// Falls back to DEFAULT_ORIGIN when the override does not parse. The constant itself must parse,
// because its result is dereferenced unchecked.
Url origin_url() {
  auto u = Url::parse(origin());
  if (u) return *u;
  return *Url::parse(DEFAULT_ORIGIN);
}

std::optional<bool> is_trusted_host(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  std::string_view h = *host;
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string candidate = ascii_lower(h);
  // The comparison uses the configured origin's host, or APEX_HOST if that URL has none.
  std::string origin_host = ascii_lower(origin_url().host().value_or(std::string(APEX_HOST)));
  if (candidate == origin_host) return true;
  // A custom origin matches only itself. Subdomains are accepted only when the origin is the apex
  // or www host.
  if (origin_host != APEX_HOST && origin_host != WWW_HOST) return false;
  // The dot stops names that merely end in the apex text from matching, and the size test requires
  // something in front of it.
  const std::string dot_apex = "." + std::string(APEX_HOST);
  return candidate == APEX_HOST || (candidate.size() > dot_apex.size() && candidate.ends_with(dot_apex));
}

// Ignores case and trailing slashes, so "/Play/" matches. A lone "/" shrinks to an empty path and
// does not.
bool is_play_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return ascii_iequals(path, "/play") || ascii_iequals(path, "/play.html");
}

// Accepts exactly these three spellings. "TRUE" or "yes" leaves the switch off, as does an unset
// variable.
bool env_switch(const char* name) {
  auto v = env_var(name);
  return v && (*v == "true" || *v == "on" || *v == "1");
}

// There is one slot, so a newer link replaces one that has not been taken yet.
void store_pending_link(AppState& state, DeepLink link) {
  std::lock_guard<std::mutex> lock(state.pending_link_mu);
  state.pending_link = std::move(link);
}

std::optional<DeepLink> take_pending_link(AppState& state) {
  std::lock_guard<std::mutex> lock(state.pending_link_mu);
  auto link = std::move(state.pending_link);
  // A moved-from optional still holds a value, so without the reset the next call would return an
  // emptied link instead of nothing.
  state.pending_link.reset();
  return link;
}

// Without a link this is the site root. With server "host:1" and no mod it is the origin plus
// "/play?connect=host%3A1".
Url play_url(const std::optional<DeepLink>& link) {
  Url url = origin_url();
  if (!link) {
    url.set_path("/");
    return url;
  }
  url.set_path("/play");
  QueryPairs pairs{{"connect", link->server}};
  if (link->mod) pairs.emplace_back("mod", std::string(*link->mod));
  std::string query = form_urlencoded_serialize(pairs);
  // A query already in the configured origin is kept and put first, so "x=1" becomes
  // "x=1&connect=...".
  if (auto existing = url.query(); existing && !existing->empty()) query = *existing + "&" + query;
  url.set_query(query);
  return url;
}

// With no game window the link is stored for take_pending_link. If navigation fails, the error is
// logged, the link is not stored and the window is not brought forward.
void navigate_to_link(App& app, const DeepLink& link) {
  auto game = app.get_window("game");
  if (!game) {
    store_pending_link(app.state(), link);
    return;
  }
  Url url = play_url(link);
  log::info(log::GAME, "deep link -> {}", url.href());
  if (auto st = game->navigate(url.href()); !st) {
    log::error(log::GAME, "navigate failed: {}", st.error());
    return;
  }
  (void)game->unminimize();
  (void)game->focus();
}

// The text goes in as a JSON string, so quotes and line breaks cannot end the JavaScript literal
// early. Invalid UTF-8 is replaced, since dump would otherwise throw. The function name is
// inserted as is and must be a plain identifier. Doubled braces are how fmt writes a single one.
std::string boot_script(std::string_view function, std::string_view text) {
  std::string arg =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("try {{ window.__boot && window.__boot.{}({}); }} catch (e) {{}}", function, arg);
}

// Does nothing once the boot window is gone, and a failed eval is ignored, so callers can report
// status at any time.
void boot_push(App& app, std::string_view text) {
  auto boot = app.get_window("boot");
  if (!boot) return;
  (void)boot->eval(boot_script("status", text));
}

PresenceCard default_card() {
  PresenceCard card;
  card.details = "In the main menu";
  card.large_image = "icon";
  card.small_image = "fv";
  card.small_text = "Ferrovale";
  return card;
}

PresenceChannel& presence_channel() {
  static PresenceChannel channel;
  return channel;
}

void send_presence(PresenceMsg message) {
  auto& ch = PRESENCE_CHANNEL;
  std::lock_guard<std::mutex> lock(ch.sender_mu);
  // No sender drops the message silently. The warning below is only for a sender whose send
  // reports failure.
  if (!ch.sender) return;
  if (!ch.sender->send(std::move(message)))
    log::warn(log::DISCORD, "discord: worker is gone; presence updates are being dropped");
}

// Only the commands the game window's tests watch: the debug record and
// the two minimise commands.
void dispatch_command(App& app, const Url& command) {
  std::string group = command.host().value_or("");
  // The host is the group and the path is the action, so an address ending in "://app/minimize"
  // gives "app" and "minimize". A path made only of slashes becomes an empty action.
  std::string action = command.path();
  action.erase(
      0, action.find_first_not_of('/') == std::string::npos ? action.size() : action.find_first_not_of('/'));
  log::debug(log::BRIDGE, "bridge command {}/{}", group, action);
  if (action == "minimize" && (group == "app" || group == "boot")) {
    // The group "app" refers to the window labelled "game". If the window does not exist, the
    // command is accepted and nothing happens.
    if (auto w = app.get_window(group == "app" ? "game" : "boot")) (void)w->minimize();
    return;
  }
  // Returns early so that this known command is not logged as unknown; nothing is closed here.
  if (group == "app" && action == "quit") return;
  log::warn(log::BRIDGE, "unknown bridge command: {}", command.href());
}

}  // namespace quenmar
