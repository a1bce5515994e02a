// The update manifest: our own small JSON document at the updater endpoint,
// signed with the release key (the signature is served beside it):
//
//   {"version": "1.39.0", "pub_date": "2025-06-01T12:00:00Z", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "signature": "<the package's .minisig text>"}}}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "context.hpp"
#include "result.hpp"

namespace quenmar {

inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";
// A manifest is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

struct UpdateManifest {
  SemVer version;
  std::string version_text;  // as written in the manifest
  std::string pub_date;      // may be empty
  std::string notes;         // may be empty
  std::string url;           // https address of this platform's package
  std::string signature;     // the package's whole .minisig text
};

Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

// The update the manifest offers, only when its version ranks above
// `current`: never a downgrade, and build metadata alone is no update.
std::optional<Update> offered_update(const UpdateManifest& manifest, const SemVer& current);

}  // namespace quenmar
