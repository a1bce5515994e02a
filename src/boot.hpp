// The boot window: a frameless window on the client's own local page.
#pragma once

#include <string>
#include <string_view>

#include "app.hpp"

namespace quenmar {

// "window.__BOOT_CFG__ = {...};" with origin, scheme, timeoutMs and version.
std::string boot_config_script();
Status create_boot_window(App& app);
// "try { window.__boot && window.__boot.<fn>(<json text>); } catch (e) {}"
std::string boot_script(std::string_view function, std::string_view text);
void boot_push(App& app, std::string_view text);
bool on_boot_navigation(App& app, const std::string& address);

}  // namespace quenmar
