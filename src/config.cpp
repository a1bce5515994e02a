/*
 * Reads the client's settings from the environment and decides which hosts and paths belong to its
 * site. Both host checks start from the host of origin_url, which parses the text from origin, so
 * setting MAVO_ORIGIN moves the trusted hosts along with the address. The other functions stand
 * alone, each judging one path or one variable.
 */
#include "config.hpp"

#include <cstdlib>

#include "context.hpp"
#include "log.hpp"
#include "text.hpp"

namespace quenmar {

std::string origin() {
  std::string value = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

Url origin_url() {
  auto configured = Url::parse(origin());
  if (configured) return std::move(*configured);
  auto built_in = Url::parse(DEFAULT_ORIGIN);
  if (!built_in) {
    // The built-in origin is part of the program; a client that cannot read
    // it cannot decide any question of trust.
    log::error(log::CONFIG, "DEFAULT_ORIGIN is a valid absolute URL");
    std::abort();
  }
  return std::move(*built_in);
}

std::optional<bool> is_trusted_host(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  std::string_view trimmed = *host;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string candidate = ascii_lower(trimmed);
  std::string origin_host = ascii_lower(origin_url().host().value_or(std::string(APEX_HOST)));
  if (candidate == origin_host) return true;
  // With any other origin only that exact host counts: for an origin on localhost, "quenmar.net"
  // itself is refused.
  if (origin_host != APEX_HOST && origin_host != WWW_HOST) return false;
  if (candidate == APEX_HOST) return true;
  // The leading dot keeps the match on a label boundary: "play.quenmar.net" passes,
  // "notquenmar.net" does not.
  std::string dotted_apex = "." + std::string(APEX_HOST);
  return candidate.ends_with(dotted_apex);
}

HostSet trusted_host_set() {
  // Follows the same branches as is_trusted_host, so a change to either belongs in both.
  std::string origin_host = ascii_lower(origin_url().host().value_or(std::string(APEX_HOST)));
  if (origin_host == APEX_HOST || origin_host == WWW_HOST) return HostSet{{}, {std::string(APEX_HOST)}};
  return HostSet{{origin_host}, {}};
}

bool is_play_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return ascii_iequals(path, "/play") || ascii_iequals(path, "/play.html");
}

bool env_switch(const char* name) {
  auto value = env_var(name);
  return value && (*value == "true" || *value == "on" || *value == "1");
}

std::optional<std::string> discord_app_id() {
  std::string raw = env_var("MAVO_DISCORD_CLIENT_ID").value_or("");
  std::string_view id = trim_ws(raw);
  if (id.empty()) return std::nullopt;
  bool digits = id.size() >= 17 && id.size() <= 20;
  for (char c : id) digits = digits && c >= '0' && c <= '9';
  if (digits) return std::string(id);
  // An unset or blank id returned silently above; only a malformed one is worth a warning.
  log::warn(log::CONFIG, "discord: ignoring application id {} - expected a 17-20 digit snowflake",
            debug_str(id));
  return std::nullopt;
}

}  // namespace quenmar
