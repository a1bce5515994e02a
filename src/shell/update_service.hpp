// The update service's parts: HTTPS transfers, the installation of a
// package into the application directory, and the updater that joins them.
// Declared here so that each part is tested on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.hpp"
#include "context.hpp"
#include "minisign.hpp"
#include "result.hpp"

namespace quenmar::shell {

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// HTTPS GET requests, https only (redirects included), certificates and
// host names verified, proxies from the environment.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // The body of a 2xx answer; an error past `max_bytes`.
  virtual Result<std::string> get_text(const std::string& url, std::size_t max_bytes) = 0;
  // Writes the body to `file`, reporting each chunk as it arrives.
  virtual Status download(const std::string& url, const std::filesystem::path& file,
                          const ChunkCallback& on_chunk) = 0;
};

// libcurl with the system's CA store; SSL_CERT_FILE and SSL_CERT_DIR
// replace it when they are set.
std::shared_ptr<HttpsClient> make_curl_client();

// The launcher script in the application directory. Its presence marks a
// packaged client; a development build without it is never replaced.
inline constexpr std::string_view LAUNCHER_NAME = "quenmar";
inline constexpr std::string_view CLIENT_NAME = "quen-mar";

// An error when the application directory, or the folder that holds it,
// cannot be written by this user.
Status check_installable(const std::filesystem::path& app_dir);

// Unpacks a tar.gz package into `staging` (an empty folder). The package
// holds one top folder whose content becomes the application directory.
// Absolute paths, ".." and links leading out of `staging` are refused.
Status unpack_package(const std::filesystem::path& package, const std::filesystem::path& staging);

// Puts the unpacked package in place of the application directory. An
// atomic exchange where the file system has one, else two renames, so that
// a whole version is always on disk; the old version is then removed.
enum class SwapMode { ExchangeFirst, RenamesOnly };
Status swap_into_place(const std::filesystem::path& staging, const std::filesystem::path& app_dir,
                       SwapMode mode = SwapMode::ExchangeFirst);

// Unpacks beside the application directory and swaps the result in.
Status install_package(const std::filesystem::path& package, const std::filesystem::path& app_dir);

struct UpdateSettings {
  std::string endpoint;  // https address of the manifest; its signature is at <endpoint>.minisig
  minisign::PublicKey key;
  SemVer current;
  std::filesystem::path app_dir;
};

std::unique_ptr<Updater> make_updater(UpdateSettings settings, std::shared_ptr<HttpsClient> http);

// The updater's settings from the built-in configuration.
Result<UpdateSettings> update_settings(const Context& ctx, const std::filesystem::path& app_dir);

}  // namespace quenmar::shell
