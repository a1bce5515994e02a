// Placeholder until the indicator-based tray component lands.
#include "services.hpp"

namespace quenmar::shell {

Result<std::shared_ptr<Tray>> create_tray_backend(TraySpec) { return err("no tray component in this build"); }

}  // namespace quenmar::shell
