// The path rules of package entries. Input: an entry's path, a line feed,
// then a link target (the rest). Archive names are C strings, so each
// field ends at its first NUL byte.
//
// Properties, checked against the file system library's own lexical
// normalisation of the same texts under a staging folder:
// - an accepted entry path never leaves the staging folder, and its
//   components are the normalised path's, none of them empty, "." or "..";
// - a relative path without ".." is never refused;
// - a link target is accepted exactly when, followed from the link's
//   folder, it never climbs above the package's top folder.
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "shell/package_paths.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path STAGING = "/staging";

std::string_view c_string(std::string_view field) {
  return field.substr(0, field.find('\0'));
}

bool within_staging(const fs::path& p) {
  const fs::path normal = p.lexically_normal();
  auto it = normal.begin();
  if (it == normal.end() || *it != "/") return false;
  return ++it != normal.end() && *it == STAGING.filename();
}

std::vector<std::string> normal_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(path).lexically_normal())
    if (!part.empty() && part != ".") out.push_back(part.string());
  return out;
}

bool climbs(std::string_view path) {
  for (const auto& part : fs::path(path))
    if (part == "..") return true;
  return false;
}

void check_entry(std::string_view path, const std::optional<std::vector<std::string>>& parts,
                 std::string_view input) {
  if (!parts) {
    FUZZ_CHECK(path.empty() || path.front() == '/' || climbs(path), input);
    return;
  }
  for (const auto& part : *parts)
    FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos, input);
  FUZZ_CHECK(within_staging(STAGING / fs::path(path)), input);
  FUZZ_CHECK(*parts == normal_components(path), input);
}

// Whether a target followed from a folder `depth` levels below the top folder
// never climbs above it. Lexical normalisation under a fixed folder cannot
// tell this: "/.." is "/", and a target that climbs out and comes back in by
// the top folder's name ends inside the copy but names a folder outside the
// staging one, whose name differs.
bool never_above_top(std::size_t depth, std::string_view target) {
  long level = static_cast<long>(depth);
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--level < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
  }
  return true;
}

void check_link(const std::vector<std::string>& parts, std::string_view target, std::string_view input) {
  const bool stays = !target.empty() && target.front() != '/' && never_above_top(parts.size() - 2, target);
  FUZZ_CHECK(quenmar::shell::link_stays_inside(parts, target) == stays, input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto fields = quenmar::fuzz::split_fields(input, 2);
  const std::string_view path = c_string(fields[0]);
  const std::string_view target = c_string(fields[1]);
  auto parts = quenmar::shell::safe_components(path);
  check_entry(path, parts, input);
  if (parts && parts->size() >= 2) check_link(*parts, target, input);
  FUZZ_CHECK(!quenmar::shell::link_stays_inside({"top"}, target), input);
  return 0;
}
