// The path rules of a package's entries, by their text alone: what an entry
// may be called and where a link inside it may point. The unpacker applies
// them before it writes anything; it checks links on the disk afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar::shell {

// The components of an archive path with "." and empty ones dropped, or
// nothing when the path is absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path);

// What the update service leaves beside the application directory while
// it works: the package's download (a file), the staging folder of the new
// version, and the folder that holds the old version during a swap by two
// renames. Each is named "." + the application directory's name + "." +
// the kind + "-" + six letters or digits.
enum class LeftoverKind { Download, Staging, Old };

std::string_view leftover_label(LeftoverKind kind);
// The kind of an entry beside the application directory `app_name`, or
// nothing when the entry is not one of the update service's own.
std::optional<LeftoverKind> leftover_kind(std::string_view app_name, std::string_view entry);

// Whether a symbolic link named by `parts` (its package's top folder first,
// the link's own name last) with the target `target` stays within the top
// folder when resolved by its text alone.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target);

}  // namespace quenmar::shell
