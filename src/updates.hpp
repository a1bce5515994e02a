// The update check at start, bounded by a 25 s watchdog for the launch.
#pragma once

#include <cstdint>
#include <optional>

#include "app.hpp"

namespace quenmar {

inline constexpr int UPDATE_WAIT_SECS = 25;

// min(counter / total * 100, 100), rounded to the nearest whole number, ties to even.
long download_percentage(std::uint64_t counter, std::uint64_t total);

void check_updates(App& app);
void update_watchdog(App& app);
// Starts the watchdog thread and the check task (setup, with an updater key).
void start_update_step(App& app);

}  // namespace quenmar
