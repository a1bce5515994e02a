/*
 * Cuts slash-separated paths and compares names as plain strings, keeping no state between calls.
 * Both path walkers take one part per turn but treat ".." differently: safe_components rejects the
 * whole path, while link_stays_inside lets it cancel a folder already entered. leftover_kind
 * matches against the words leftover_label returns, so changing a word there also changes which
 * names are recognised.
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
    // "a//./b/" gives {"a", "b"}, and "." gives an empty list rather than nullopt.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // Without this break, npos + 1 would wrap to 0 and the loop would not end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string_view leftover_label(LeftoverKind kind) {
  switch (kind) {
    case LeftoverKind::Download: return "download";
    case LeftoverKind::Staging: return "staging";
    case LeftoverKind::Old: return "old";
  }
  return "download";
}

std::optional<LeftoverKind> leftover_kind(std::string_view app_name, std::string_view entry) {
  if (app_name.empty() || entry.size() < app_name.size() + 2 || entry[0] != '.' ||
      entry.substr(1, app_name.size()) != app_name || entry[app_name.size() + 1] != '.')
    return std::nullopt;
  std::string_view rest = entry.substr(app_name.size() + 2);
  for (auto kind : {LeftoverKind::Download, LeftoverKind::Staging, LeftoverKind::Old}) {
    std::string_view label = leftover_label(kind);
    // The 7 is the dash and six characters: "old-a1B2c3" has 3 + 7 = 10.
    if (rest.size() != label.size() + 7 || rest.substr(0, label.size()) != label || rest[label.size()] != '-')
      continue;
    for (char c : rest.substr(label.size() + 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return kind;
  }
  return std::nullopt;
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
      // Tested at each step, so leaving and coming back is refused too: for {"top", "l"},
      // "../top/x" fails on its first part.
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
