// What the fake window shell shows when a piece of outside input had no
// effect beyond the window it arrived in.
#pragma once

#include "fake_app.hpp"

namespace quenmar::fuzz {

// No exit, restart, opened address, new window or tray, no work posted, the
// boot window untouched and the shared state as it was made.
inline bool app_untouched(testing::FakeApp& app) {
  auto boot = app.fake_window("boot");
  auto& state = app.state();
  return app.exits.empty() && app.restarts == 0 && app.opened.empty() && app.created.empty() &&
         app.trays.empty() && boot && boot->calls.empty() && !state.launched.load() &&
         !state.boot_ready.load() && !state.reported_user_agent.has_value() &&
         !state.pending_link.has_value() && app.posted_count() == 0;
}

}  // namespace quenmar::fuzz
