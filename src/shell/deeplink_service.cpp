// Placeholder until the desktop deep-link service lands.
#include "services.hpp"

namespace quenmar::shell {

namespace {

class NoDeepLinks final : public DeepLinkService {
 public:
  Status register_schemes() override { return err("deep links are not available in this build"); }
  Result<std::optional<std::vector<std::string>>> current_links() override {
    return std::optional<std::vector<std::string>>{};
  }
};

}  // namespace

std::unique_ptr<DeepLinkService> make_deep_link_service(const Context&, int, char**) {
  return std::make_unique<NoDeepLinks>();
}

}  // namespace quenmar::shell
