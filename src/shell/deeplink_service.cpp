// The desktop deep-link service on Linux.
//
// The desktop opens a link by starting the registered entry, `quen-mar %u`.
// At start that launch's own arguments are the current links; while a
// client already runs, the single-instance service hands the second launch's
// arguments to the running client, which routes them. So every link reaches
// the client exactly once, as an argument, and this service never raises the
// new-link event: doing so as well would route the same link twice.
#include <algorithm>

#include "desktop_entry.hpp"
#include "services.hpp"
#include "text.hpp"
#include "url.hpp"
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

std::vector<std::string> links_among(const std::vector<std::string>& schemes, int argc, char** argv) {
  std::vector<std::string> links;
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string_view arg = argv[i];
    if (!is_valid_utf8(arg)) continue;
    auto url = Url::parse(arg);
    if (url && std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end())
      links.push_back(url->href());
  }
  return links;
}

class DesktopDeepLinks final : public DeepLinkService {
 public:
  DesktopDeepLinks(std::vector<std::string> schemes, std::vector<std::string> links)
      : schemes_(std::move(schemes)), links_(std::move(links)) {}

  Status register_schemes() override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("could not find this program's path: " + ec.message());
    auto data = data_home();
    if (!data) return err(data.error());
    auto config = config_home();
    if (!config) return err(config.error());
    return register_scheme_handlers({exe, *data, *config}, schemes_);
  }

  Result<std::optional<std::vector<std::string>>> current_links() override {
    if (links_.empty()) return std::optional<std::vector<std::string>>{};
    return std::optional<std::vector<std::string>>{links_};
  }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> links_;
};

}  // namespace

std::unique_ptr<DeepLinkService> make_deep_link_service(const Context& ctx, int argc, char** argv) {
  auto schemes = configured_schemes(ctx);
  auto links = links_among(schemes, argc, argv);
  return std::make_unique<DesktopDeepLinks>(std::move(schemes), std::move(links));
}

}  // namespace quenmar::shell
