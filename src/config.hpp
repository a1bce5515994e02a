// Which site the client talks to, whether a host belongs to it, whether a
// path is the game page, environment switches and the Discord application
// id. Nothing is cached: the environment is read at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "url.hpp"

namespace quenmar {

// MAVO_ORIGIN when set (also when empty), else DEFAULT_ORIGIN; every trailing "/" removed.
std::string origin();
// origin() parsed as an absolute URL; DEFAULT_ORIGIN when that fails.
Url origin_url();
// No host: no answer (callers treat it as not trusted).
std::optional<bool> is_trusted_host(std::optional<std::string_view> host);
// The hosts is_trusted_host accepts, for the web view's own checks.
HostSet trusted_host_set();
bool is_play_path(std::string_view path);
// On only for exactly "true", "on" or "1".
bool env_switch(const char* name);
// MAVO_DISCORD_CLIENT_ID trimmed, when it is 17 to 20 ASCII digits.
std::optional<std::string> discord_app_id();

}  // namespace quenmar
