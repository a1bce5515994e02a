// The boot page's files, compiled into the client as brotli streams, and the
// rules by which an address of the local scheme is answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenmar {

// The window shell's scheme for local pages.
inline constexpr std::string_view LOCAL_SCHEME = "quenmar-local";

// Table access: the decoded bytes of a key such as "/index.html".
std::optional<std::string> asset_bytes(std::string_view key);
std::vector<std::string> asset_keys();
// Hashes applying to every page ("'sha256-…'"), and to one page's own inline content.
std::vector<std::string> asset_script_hashes();
std::vector<std::string> asset_page_hashes(std::string_view key);

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request of the local scheme by the path of its address.
AssetResponse serve_local_asset(std::string_view url_path);

}  // namespace quenmar
