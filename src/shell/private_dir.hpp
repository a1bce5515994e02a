// The client's own folder in the user's runtime directory, where the
// single-instance socket and the tray icon live.
#pragma once

#include <filesystem>

#include "result.hpp"

namespace quenmar::shell {

// $XDG_RUNTIME_DIR/<identifier>, when $XDG_RUNTIME_DIR is an absolute path.
Result<std::filesystem::path> app_runtime_dir();

// Creates the folder when missing. An existing one is used only when it is
// a real folder of this user, not a link; it is then closed to everyone
// else, whatever it was before, so that no other user can reach or fake
// what the client keeps there.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace quenmar::shell
