// The update service: the signed manifest, the version check, the package
// download with progress, its signature check and its installation.
#include "update_service.hpp"

#include <system_error>

#include "services.hpp"
#include "text.hpp"
#include "update_manifest.hpp"

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

// Leftovers are only looked for beside a packaged client that may update:
// a development build never touches the folder it lies in.
void sweep(const fs::path& app_dir) {
  if (check_installable(app_dir)) remove_leftovers(app_dir);
}

class UpdateService : public Updater {
 public:
  UpdateService(UpdateSettings settings, std::shared_ptr<HttpsClient> http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

  Result<std::optional<Update>> check() override {
    sweep(settings_.app_dir);
    auto manifest = http_->get_text(settings_.endpoint, MAX_MANIFEST_BYTES);
    if (!manifest) return err("manifest request failed: " + manifest.error());
    auto signature = http_->get_text(settings_.endpoint + ".minisig", minisign::MAX_SIGNATURE_BYTES);
    if (!signature) return err("manifest signature request failed: " + signature.error());
    // Nothing of the manifest is read before its signature holds.
    if (auto st = minisign::verify(settings_.key, *signature, *manifest); !st)
      return err("manifest signature: " + st.error());
    auto parsed = parse_update_manifest(*manifest);
    if (!parsed) return err(parsed.error());
    return offered_update(*parsed, settings_.current);
  }

  Status download_and_install(const Update& update, ChunkCallback on_chunk,
                              std::function<void()> on_finished) override {
    if (auto st = check_installable(settings_.app_dir); !st) return st;
    remove_leftovers(settings_.app_dir);
    // The download goes beside the application directory: the same file
    // system as the install, and no assumption about the size of /tmp.
    auto file = claim_sibling(settings_.app_dir, LeftoverKind::Download);
    if (!file) return err(file.error());
    if (auto st = http_->download(update.url, (*file)->path(), update.size, on_chunk); !st)
      return err("package download failed: " + st.error());
    // The server sent all it announced: the download has finished, whatever
    // the checks below then find of what arrived.
    on_finished();
    std::error_code ec;
    auto length = fs::file_size((*file)->path(), ec);
    if (ec || length != update.size)
      return err("package size: " + std::to_string(ec ? 0 : length) + " bytes instead of the " +
                 std::to_string(update.size) + " that the manifest gives");
    if (auto st = minisign::verify_file(settings_.key, update.signature, (*file)->path()); !st)
      return err("package signature: " + st.error());
    auto incoming = SemVer::parse(update.version);
    if (!incoming) return err("update version " + debug_str(update.version) + " is not a semantic version");
    return install_package((*file)->path(), settings_.app_dir, *incoming);
  }

 private:
  UpdateSettings settings_;
  std::shared_ptr<HttpsClient> http_;
};

}  // namespace

std::unique_ptr<Updater> make_updater(UpdateSettings settings, std::shared_ptr<HttpsClient> http) {
  return std::make_unique<UpdateService>(std::move(settings), std::move(http));
}

Result<UpdateSettings> update_settings(const Context& ctx, const fs::path& app_dir) {
  const auto& services = ctx.services;
  // Each level is tested for presence and type before it is read, so an incomplete configuration
  // gives an error result instead of a failed lookup.
  if (!services.is_object() || !services.contains("updater") || !services["updater"].is_object())
    return err("no updater configuration");
  const auto& updater = services["updater"];
  auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty() ||
      !(*endpoints)[0].is_string())
    return err("no update endpoint");
  // Only the first endpoint is used; further entries are ignored.
  std::string endpoint = (*endpoints)[0].get<std::string>();
  if (!ascii_lower(endpoint).starts_with("https://")) return err("update endpoint is not https");
  auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end() || !pubkey->is_string()) return err("no updater public key");
  auto key = minisign::decode_public_key(std::string(trim_ws(pubkey->get<std::string>())));
  if (!key) return err("updater public key: " + key.error());
  return UpdateSettings{endpoint, *key, ctx.package.version, app_dir};
}

Result<std::unique_ptr<Updater>> make_update_service(const Context& ctx) {
  auto app_dir = application_dir();
  if (!app_dir) return err(app_dir.error());
  auto settings = update_settings(ctx, *app_dir);
  if (!settings) return err(settings.error());
  return make_updater(std::move(*settings), make_curl_client());
}

}  // namespace quenmar::shell
