// The window shell's services that live beside the GTK application: the
// deep-link service, the tray component and the update service. Each is
// its own unit so that it can be built and tested on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "context.hpp"

namespace quenmar::shell {

// Deep links: registers the schemes with the desktop (one after the other,
// stopping at the first failure) and keeps the links this launch was given.
class DeepLinkService {
 public:
  virtual ~DeepLinkService() = default;
  virtual Status register_schemes() = 0;
  virtual Result<std::optional<std::vector<std::string>>> current_links() = 0;
};
std::unique_ptr<DeepLinkService> make_deep_link_service(const Context& ctx, int argc, char** argv);

// The tray component; called on the main thread.
Result<std::shared_ptr<Tray>> create_tray_backend(TraySpec spec);

// The update service from the built-in configuration.
Result<std::unique_ptr<Updater>> make_update_service(const Context& ctx);

// The application directory: the folder of the client executable as it was
// when first asked. An installed update takes the same path, and the running
// executable's own file moves away, so the answer is kept from the first call.
Result<std::filesystem::path> application_dir();
// What the shell starts for a restart, with the same arguments: the launcher
// script of the application directory when there is one, else the client
// executable at its path.
Result<std::filesystem::path> restart_program();

}  // namespace quenmar::shell
