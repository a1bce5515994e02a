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
#include "shell/package_paths.hpp"

namespace quenmar::shell {

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// HTTPS GET requests, https only (redirects included), certificates and
// host names verified, proxies from the environment.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // The body of a 2xx answer; an error past `max_bytes`.
  virtual Result<std::string> get_text(const std::string& url, std::size_t max_bytes) = 0;
  // Writes the body to `file`, reporting each chunk as it arrives; an error
  // as soon as the body is announced or grows past `max_bytes`.
  virtual Status download(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                          const ChunkCallback& on_chunk) = 0;
};

// libcurl with the system's CA store; SSL_CERT_FILE and SSL_CERT_DIR
// replace it when they are set. It never writes a TLS key log.
std::shared_ptr<HttpsClient> make_curl_client();

// The launcher script in the application directory. Its presence marks a
// packaged client; a development build without it is never replaced.
inline constexpr std::string_view LAUNCHER_NAME = "quenmar";
inline constexpr std::string_view CLIENT_NAME = "quen-mar";

// A file or folder beside the application directory that this process
// made and holds with an exclusive lock for as long as the object lives (the
// lock ends with the process, too). A download or staging folder is removed
// when it is let go; an old-version folder is not, since a failed swap may
// leave the only whole version in it.
class HeldSibling {
 public:
  HeldSibling(std::filesystem::path path, int fd, bool remove_on_release)
      : path_(std::move(path)), fd_(fd), remove_(remove_on_release) {}
  ~HeldSibling();
  HeldSibling(const HeldSibling&) = delete;
  HeldSibling& operator=(const HeldSibling&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { remove_ = false; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool remove_;
};

// Makes a new download file, staging folder or old-version folder beside
// the application directory and holds it.
Result<std::unique_ptr<HeldSibling>> claim_sibling(const std::filesystem::path& app_dir, LeftoverKind kind);

// Removes every download, staging and old-version folder of this
// application directory's own that no running process holds. Sweeping,
// making a new one and swapping a version in each take a lock on the folder
// that holds the application directory, so two clients never remove each
// other's work. Failures are logged; the update goes on.
void remove_leftovers(const std::filesystem::path& app_dir);

// An error when the application directory, or the folder that holds it,
// cannot be written by this user.
Status check_installable(const std::filesystem::path& app_dir);

// Unpacks a tar.gz package into `staging` (an empty folder). The package
// holds one top folder whose content becomes the application directory.
// Absolute paths, ".." and links leading out of `staging` are refused.
Status unpack_package(const std::filesystem::path& package, const std::filesystem::path& staging);

// Puts the unpacked package of version `incoming` in place of the
// application directory. An atomic exchange where the file system has one,
// else two renames, so that a whole version is always on disk; the old
// version is then removed. Nothing is swapped, and an error says so, when the
// version installed there by then already ranks at or above `incoming`.
enum class SwapMode { ExchangeFirst, RenamesOnly };
Status swap_into_place(const std::filesystem::path& staging, const std::filesystem::path& app_dir,
                       const SemVer& incoming, SwapMode mode = SwapMode::ExchangeFirst);

// Unpacks beside the application directory and swaps the result in. No
// installed file keeps a setuid, setgid or sticky bit, or may be written by
// group or others.
Status install_package(const std::filesystem::path& package, const std::filesystem::path& app_dir,
                       const SemVer& incoming);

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
