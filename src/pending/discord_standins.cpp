// Temporary stand-ins for the URL parser and the site configuration, which
// are built on another branch. They cover what the presence cards need: the
// scheme, host and query of an absolute address, the trusted-host test and
// the Discord application id.
#include <algorithm>
#include <cctype>

#include "config.hpp"
#include "context.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

// Path, port and fragment have no field because split discards them.
struct Parts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::string> query;
};

// Without the cast, bytes from 0x80 up would be negative where char is signed, and strip would eat
// UTF-8 text at the ends.
bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<Parts> split(std::string_view in) {
  Parts p;
  std::size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(in[0])))
    return err("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = in[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return err("relative URL without a base");
  }
  p.scheme = ascii_lower(in.substr(0, colon));
  std::string_view rest = in.substr(colon + 1);
  // The fragment goes first so that a "?" inside it is not taken for the query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // For these schemes any number of leading slashes or backslashes is skipped, so
  // "https:quenmar.net" still yields a host. Other schemes need "//" to have one.
  bool special = p.scheme == "http" || p.scheme == "https" || p.scheme == "ws" || p.scheme == "wss";
  if (special || rest.substr(0, 2) == "//") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, end);
    // User info ends at the last "@", so what comes before it cannot pass for the host.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t port = authority.rfind(':');
    if (port != std::string_view::npos) authority = authority.substr(0, port);
    if (authority.empty() && special) return err("empty host");
    // A percent sign is refused too, so an encoded host name is an error and is not decoded.
    if (authority.find_first_of(" <>^|%") != std::string_view::npos) return err("invalid domain character");
    p.host = ascii_lower(authority);
  }
  return p;
}

}  // namespace

// Keeps the stripped text only after split accepts it. The accessors dereference a new split of
// that same text without a check, so href_ must not be set any other way.
Result<Url> Url::parse(std::string_view input, const Url*) {
  std::string_view s = strip(input);
  auto parts = split(s);
  if (!parts) return err(parts.error());
  Url u;
  u.href_ = std::string(s);
  return u;
}

std::string Url::scheme() const {
  return split(href_)->scheme;
}
std::optional<std::string> Url::host() const {
  return split(href_)->host;
}
std::optional<std::string> Url::query() const {
  return split(href_)->query;
}

// Returns nullopt when there is no host at all, which callers can tell apart from a host that does
// not match.
std::optional<bool> is_trusted_host(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  // Trailing dots are removed because "quenmar.net." names the same host as "quenmar.net".
  std::string candidate(*host);
  while (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
  candidate = ascii_lower(candidate);
  // This default stays when the variable is unset, does not parse or has no host.
  std::string origin_host = "quenmar.net";
  if (auto o = env_var("MAVO_ORIGIN")) {
    if (auto u = Url::parse(*o); u && u->host()) origin_host = ascii_lower(*u->host());
  }
  if (candidate == origin_host) return true;
  // Subdomains count only under the site's own origin. With the origin set to "localhost", even
  // "quenmar.net" gives false.
  if (origin_host != "quenmar.net" && origin_host != "www.quenmar.net") return false;
  // ".quenmar.net" has 12 characters, so a longer candidate has at least one before the dot. The
  // leading dot keeps "notquenmar.net" out.
  return candidate == "quenmar.net" || (candidate.size() > 12 && candidate.ends_with(".quenmar.net"));
}

// An unset or blank id gives nullopt silently, while a malformed one is logged as well.
std::optional<std::string> discord_app_id() {
  std::string id(trim_ws(env_var("MAVO_DISCORD_CLIENT_ID").value_or("")));
  if (id.empty()) return std::nullopt;
  bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (id.size() >= 17 && id.size() <= 20 && digits) return id;
  log::warn(log::CONFIG, "discord: ignoring application id {} - expected a 17-20 digit snowflake",
            debug_str(id));
  return std::nullopt;
}

}  // namespace quenmar
