// Stand-ins for the boot window's status push and the launch gate, so that
// the update step links before those modules land. The update step's tests
// replace both through UpdateStepHooks and never reach these.
#include "boot.hpp"
#include "game.hpp"
#include "log.hpp"

namespace quenmar {

void boot_push(App&, std::string_view text) {
  log::debug(log::BOOT, "boot push stand-in: {}", text);
}

void try_launch(App& app) {
  log::debug(log::GAME, "launch gate stand-in: boot ready {}, updates done {}", app.state().boot_ready.load(),
             app.state().updates_done.load());
}

}  // namespace quenmar
