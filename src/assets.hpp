// The boot page's files, compiled into the client as brotli streams, and the
// rules by which an address of the local scheme is answered.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenmar {

// The window shell's scheme for local pages.
inline constexpr std::string_view LOCAL_SCHEME = "quenmar-local";

// One file of the compiled-in table, generated from dist/ when the client is
// built: its key and its brotli stream.
struct AssetEntry {
  std::string_view key;
  const unsigned char* stored;
  std::size_t stored_size;
  std::size_t decoded_size;
};

// A hash of one page's own inline content.
struct AssetPageHash {
  std::string_view page;
  std::string_view hash;
};

// The generated table, sorted by key, and the hash lists that go with it.
extern const std::span<const AssetEntry> ASSET_TABLE;
extern const std::span<const std::string_view> ASSET_SCRIPT_HASHES;
extern const std::span<const AssetPageHash> ASSET_PAGE_HASHES;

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

// The same rules over any table, so that they can be checked against
// tables that lack the boot page or hold a broken stream.
struct AssetTables {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const AssetPageHash> page_hashes;
};
AssetResponse serve_local_asset_from(const AssetTables& tables, std::string_view url_path);
std::optional<std::string> decode_asset(const AssetEntry& entry);

}  // namespace quenmar
