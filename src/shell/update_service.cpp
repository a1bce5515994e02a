// Placeholder until the update service lands.
#include "services.hpp"

namespace quenmar::shell {

Result<std::unique_ptr<Updater>> make_update_service(const Context&) {
  return err("no update service in this build");
}

}  // namespace quenmar::shell
