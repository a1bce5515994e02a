// The update manifest: our own small JSON document at the updater endpoint,
// signed with the release key (the signature is served beside it):
//
//   {"version": "1.39.0", "pub_date": "2025-06-01T12:00:00Z", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz",
//                                   "size": 41943040,
//                                   "signature": "<the package's .minisig text>"}}}
#pragma once

#include <cstddef>
#include <cstdint>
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
// The download of a package stops past the size its manifest gives, and
// past this in any case: a package is some tens of MiB, and it is written
// to the disk before its signature can be checked.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{256} << 20;

struct UpdateManifest {
  SemVer version;
  std::string version_text;  // as written in the manifest
  std::string pub_date;      // may be empty
  std::string notes;         // may be empty
  std::string url;           // https address of this platform's package
  std::uint64_t size = 0;    // the package's length in bytes
  std::string signature;     // the package's whole .minisig text
};

Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

// The update the manifest offers, only when its version ranks above
// `current`: never a downgrade, and build metadata alone is no update.
std::optional<Update> offered_update(const UpdateManifest& manifest, const SemVer& current);

}  // namespace quenmar
