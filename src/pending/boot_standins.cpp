// Temporary stand-ins for functions of other modules that the boot window
// and the command table call, until those modules land on this branch. They
// act on nothing, so no command pretends to have done what they stand for.
#include <cctype>

#include "bridge.hpp"
#include "config.hpp"
#include "context.hpp"
#include "discord.hpp"
#include "game.hpp"
#include "log.hpp"
#include "steam.hpp"
#include "text.hpp"
#include "tray.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

// The result of split. An absent host means no "//" followed the scheme, and an absent port means
// none was written or it was the scheme's default. The query and fragment are held without "?" and
// "#", so an empty string means the mark was there with nothing after it.
struct Parts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Schemes that must have a host and whose empty path becomes "/". The comparison is
// case-sensitive, so split lower-cases the scheme first.
bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A small absolute-URL splitter: enough for the addresses the boot window
// and the command table see.
Result<Parts> split(std::string_view s) {
  Parts p;
  std::size_t colon = s.find(':');
  // Finding a colon also proves that s is not empty, so s[0] can be read. The cast matters because
  // isalpha is undefined for negative char values.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return err("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return err("relative URL without a base");
  }
  p.scheme = ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // The fragment has to come off before the query: in "a:b#c?d" the "?" belongs to the fragment
  // "c?d", and there is no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//", as in "mailto:x", the remaining text is all path and the host stays absent.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::size_t pc = auth.rfind(':');
    // A colon counts as the port separator only if no "]" follows it. "[::1]" therefore stays
    // whole, while "[::1]:80" splits at its last colon.
    if (pc != std::string_view::npos && auth.find(']', pc) == std::string_view::npos) {
      std::string_view digits = auth.substr(pc + 1);
      auth = auth.substr(0, pc);
      if (!digits.empty()) {
        unsigned long v = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return err("invalid port number");
          v = v * 10 + static_cast<unsigned long>(c - '0');
          // Checking after each digit stops a long run of digits from overflowing v, which can
          // reach at most 655359 before it is rejected.
          if (v > 65535) return err("invalid port number");
        }
        bool dflt = (p.scheme == "http" && v == 80) || (p.scheme == "https" && v == 443);
        if (!dflt) p.port = static_cast<std::uint16_t>(v);
      }
    }
    if (is_special(p.scheme) && auth.empty()) return err("empty host");
    p.host = is_special(p.scheme) ? ascii_lower(auth) : std::string(auth);
    if (is_special(p.scheme) && rest.empty()) rest = "/";
  }
  p.path = std::string(rest);
  return p;
}

// Text that does not split, such as an empty href, gives empty Parts instead of an error.
Parts parts_of(const std::string& href) {
  auto p = split(href);
  return p ? *p : Parts{};
}

}  // namespace

// Uses split only as a check and keeps the input exactly as written. The accessors split that text
// again on each call, so scheme() is lower-case even when href_ is not. The base is ignored, which
// makes relative input an error.
Result<Url> Url::parse(std::string_view input, const Url*) {
  auto p = split(input);
  if (!p) return err(p.error());
  Url u;
  u.href_ = std::string(input);
  return u;
}

std::string Url::scheme() const {
  return parts_of(href_).scheme;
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

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. Incomplete or non-hex
// escapes are copied as they are: "%41%2" gives "A%2". The result may hold bytes that are not
// valid UTF-8.
std::string percent_decode(std::string_view input) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex(input[i + 1]) >= 0 && hex(input[i + 2]) >= 0) {
      out += static_cast<char>(hex(input[i + 1]) * 16 + hex(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  // Plus signs must become spaces before percent-decoding, or an encoded "%2B" would end up as a
  // space instead of "+".
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return to_valid_utf8(percent_decode(plus));
  };
  std::size_t start = 0;
  // After a trailing "&", start equals the size. substr still accepts that, the item is empty, and
  // the missing "&" ends the loop.
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    std::string_view item =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // A key without "=" gets an empty value, so "a=1&&b" gives (a, 1) and (b, empty).
      pairs.emplace_back(decode(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::string origin() {
  std::string o = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

void open_external(App&, std::string_view) {
  log::debug(log::BRIDGE, "open_external is not built yet");
}
void try_launch(App&) {
  log::debug(log::GAME, "try_launch is not built yet");
}
void refresh_tray(App&) {
  log::debug(log::TRAY, "refresh_tray is not built yet");
}
void accept_pairing_token(App&, const std::string&) {
  log::debug(log::STEAM, "pairing is not built yet");
}
void send_to_broker(const std::string&) {
  log::debug(log::STEAM, "send_to_broker is not built yet");
}
void set_page_card(std::string_view) {
  log::debug(log::DISCORD, "set_page_card is not built yet");
}
void send_presence(PresenceMsg) {
  log::debug(log::DISCORD, "send_presence is not built yet");
}

// The state is built on the first call and shared by later callers. Only its construction is
// synchronised here, not the use of the returned reference.
BrokerState& broker_state() {
  static BrokerState state;
  return state;
}

}  // namespace quenmar
