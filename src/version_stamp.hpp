// The client's version, written into a section of its own in the
// executable, so that another client that updates the same application
// directory can read which version a file holds without running it.
#pragma once

#include <filesystem>
#include <string>

#include "result.hpp"

namespace quenmar {

// The section's name; it holds the version text and a closing NUL.
inline constexpr const char* VERSION_STAMP_SECTION = ".quenmar_version";

// The version text stamped into the 64-bit ELF file at `executable`; an
// error when the file cannot be read, is no such ELF file or has no stamp.
Result<std::string> read_version_stamp(const std::filesystem::path& executable);

}  // namespace quenmar
