// The update check at start, bounded by a 25 s watchdog for the launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app.hpp"

namespace quenmar {

inline constexpr int UPDATE_WAIT_SECS = 25;

// min(counter / total * 100, 100), rounded to the nearest whole number, ties to even.
long download_percentage(std::uint64_t counter, std::uint64_t total);

// What the update step uses of the rest of the client: the boot page's
// status line, the launch gate and the watchdog's wait. The defaults are
// `boot_push`, `try_launch` and a real sleep; tests put in recorders.
struct UpdateStepHooks {
  std::function<void(App&, std::string_view)> push;
  std::function<void(App&)> launch;
  std::function<void(std::chrono::seconds)> sleep;
};
UpdateStepHooks default_update_hooks();

void check_updates(App& app);
void check_updates(App& app, const UpdateStepHooks& hooks);
void update_watchdog(App& app);
void update_watchdog(App& app, const UpdateStepHooks& hooks);
// Starts the watchdog thread and the check task (setup, with an updater
// key). `app` must live until the process ends, as the shell's does.
void start_update_step(App& app);
void start_update_step(App& app, UpdateStepHooks hooks);

}  // namespace quenmar
