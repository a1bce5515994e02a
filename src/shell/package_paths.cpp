/*
 * Splits slash-separated text into components and tracks how far a link target climbs, without
 * touching the disk.
 */
#include "shell/package_paths.hpp"

namespace quenmar::shell {

std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // May be empty: "./" gives no components but is still a valid result, unlike the nullopt for ""
  // or "/a".
  return parts;
}

bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  // A link needs a top folder to live in and a name of its own.
  if (parts.size() < 2) return false;
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(parts.begin() + 1, parts.end() - 1);  // the link's folder, below the top
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // For parts app, lib, a.so the walk starts at lib: "../bin/x" ends at bin/x, while "../../x"
      // meets its second ".." with nothing left to pop and fails.
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace quenmar::shell
