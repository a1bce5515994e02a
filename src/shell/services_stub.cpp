// Placeholder services until each lands in its own unit.
#include "services.hpp"

namespace quenmar::shell {

namespace {

class NoDeepLinks final : public DeepLinkService {
 public:
  Status register_schemes() override { return err("deep links are not available in this build"); }
  Result<std::optional<std::vector<std::string>>> current_links() override {
    // A success holding an empty optional: asking for links is not an error here, though
    // registering schemes is.
    return std::optional<std::vector<std::string>>{};
  }
};

}  // namespace

// The return type has no way to report failure, so this hands back a real object whose
// registration call fails.
std::unique_ptr<DeepLinkService> make_deep_link_service(const Context&, int, char**) {
  return std::make_unique<NoDeepLinks>();
}

Result<std::shared_ptr<Tray>> create_tray_backend(TraySpec) {
  return err("no tray component in this build");
}

Result<std::unique_ptr<Updater>> make_update_service(const Context&) {
  return err("no update service in this build");
}

}  // namespace quenmar::shell
