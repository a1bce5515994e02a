// The desktop deep-link service on Linux.
//
// The desktop opens a link by starting the registered entry, `quen-mar %u`.
// The link is then an argument of that launch: at start the command line is
// routed on its own, and while a client already runs the single-instance
// service hands the second launch's arguments to the running client. So
// every link reaches the client exactly once, as an argument. This service
// therefore holds no current links of its own and never raises the new-link
// event: either would route the same link a second time.

#include "desktop_entry.hpp"
#include "icon.hpp"
#include "services.hpp"
#include "xdg.hpp"

namespace quenmar::shell {

namespace {

std::vector<std::string> configured_schemes(const Context& ctx) {
  std::vector<std::string> schemes;
  const auto& services = ctx.services;
  if (!services.is_object() || !services.contains("deep-link")) return schemes;
  const auto& desktop = services["deep-link"];
  if (!desktop.is_object() || !desktop.contains("desktop") || !desktop["desktop"].is_object()) return schemes;
  const auto& value = desktop["desktop"].value("schemes", nlohmann::json());
  if (value.is_string()) schemes.push_back(value.get<std::string>());
  if (value.is_array())
    for (const auto& s : value)
      if (s.is_string()) schemes.push_back(s.get<std::string>());
  return schemes;
}

class DesktopDeepLinks final : public DeepLinkService {
 public:
  explicit DesktopDeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  Status register_schemes() override {
    // A packaged client starts through its launcher; the desktop must start
    // it the same way.
    auto exe = restart_program();
    if (!exe) return err("could not find this program's path: " + exe.error());
    auto data = data_home();
    if (!data) return err(data.error());
    auto config = config_home();
    if (!config) return err(config.error());
    std::vector<DesktopIcon> icons;
    for (const auto& file : icon_files()) icons.push_back({file.size, std::string(file.png)});
    return register_scheme_handlers({*exe, *data, *config, std::move(icons)}, schemes_);
  }

  Result<std::optional<std::vector<std::string>>> current_links() override {
    return std::optional<std::vector<std::string>>{};
  }

 private:
  std::vector<std::string> schemes_;
};

}  // namespace

std::unique_ptr<DeepLinkService> make_deep_link_service(const Context& ctx, int, char**) {
  return std::make_unique<DesktopDeepLinks>(configured_schemes(ctx));
}

}  // namespace quenmar::shell
