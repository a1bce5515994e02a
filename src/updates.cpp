#include "updates.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "boot.hpp"
#include "context.hpp"
#include "game.hpp"
#include "log.hpp"

namespace quenmar {

namespace {

// Steps 2 to 8 of the check: true once a restart was asked for, false when
// the client is up to date, the service's error text otherwise.
Result<bool> install_if_available(App& app, const UpdateStepHooks& hooks) {
  auto updater = app.make_updater();
  if (!updater) return err(updater.error());
  auto found = (*updater)->check();
  if (!found) return err(found.error());
  if (!*found) {
    log::info(log::UPDATES, "client is up to date");
    return false;
  }
  const Update& update = **found;
  log::info(log::UPDATES, "update available: {} -> {}", version_text(), update.version);
  hooks.push(app, fmt::format("Downloading update {}\u2026", update.version));

  std::uint64_t counter = 0;
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    counter += length;
    if (total)
      hooks.push(app, fmt::format("Downloading update\u2026 {}%", download_percentage(counter, *total)));
  };
  auto on_finished = [] { log::info(log::UPDATES, "update downloaded; installing"); };
  if (auto st = (*updater)->download_and_install(update, on_chunk, on_finished); !st) return err(st.error());

  log::info(log::UPDATES, "update installed; restarting");
  app.restart();
  return true;
}

void end_step(App& app, const UpdateStepHooks& hooks) {
  app.state().updates_done.exchange(true);
  hooks.launch(app);
}

[[noreturn]] void thread_failed(const std::system_error& e) {
  log::error(log::LIB, "could not start a thread of the update step: {}", e.what());
  std::abort();
}

}  // namespace

long download_percentage(std::uint64_t counter, std::uint64_t total) {
  // A server that announced no bytes at all has sent everything it promised.
  if (total == 0) return 100;
  double percent = std::min(static_cast<double>(counter) / static_cast<double>(total) * 100.0, 100.0);
  // nearbyint follows the thread's rounding mode; halves must go to the even number.
  const int mode = std::fegetround();
  if (mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  double rounded = std::nearbyint(percent);
  if (mode != FE_TONEAREST) std::fesetround(mode);
  return static_cast<long>(rounded);
}

UpdateStepHooks default_update_hooks() {
  return UpdateStepHooks{
      [](App& app, std::string_view text) { boot_push(app, text); },
      [](App& app) { try_launch(app); },
      [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
  };
}

void check_updates(App& app) {
  check_updates(app, default_update_hooks());
}

void check_updates(App& app, const UpdateStepHooks& hooks) {
  hooks.push(app, "Checking for updates\u2026");
  auto outcome = install_if_available(app, hooks);
  // After the restart request the process is on its way out; the launch
  // gate stays as it is.
  if (outcome && *outcome) return;
  if (!outcome) log::warn(log::UPDATES, "update check skipped: {}", outcome.error());
  end_step(app, hooks);
}

void update_watchdog(App& app) {
  update_watchdog(app, default_update_hooks());
}

void update_watchdog(App& app, const UpdateStepHooks& hooks) {
  hooks.sleep(std::chrono::seconds(UPDATE_WAIT_SECS));
  if (app.state().updates_done.load()) return;
  log::warn(log::UPDATES, "update check exceeded {}s - starting anyway", UPDATE_WAIT_SECS);
  end_step(app, hooks);
}

void start_update_step(App& app) {
  start_update_step(app, default_update_hooks());
}

void start_update_step(App& app, UpdateStepHooks hooks) {
  try {
    std::thread([&app, hooks] { update_watchdog(app, hooks); }).detach();
    // The check runs as a task of its own thread, which serves as the
    // asynchronous run time: nothing awaits or cancels it.
    std::thread([&app, hooks] { check_updates(app, hooks); }).detach();
  } catch (const std::system_error& e) {
    thread_failed(e);
  }
}

}  // namespace quenmar
