// The tray icon as a file: the indicator names its icon, and the desktop's
// tray host, another process, loads it from a folder the client gives.
#pragma once

#include <filesystem>

#include "app.hpp"
#include "result.hpp"

namespace quenmar::shell {

// The icon name the indicator announces; the file is <name>.png.
inline constexpr std::string_view TRAY_ICON_NAME = "mavo-steam-tray";

// A folder only this user can enter: <runtime dir>/net.quenmar.client when
// $XDG_RUNTIME_DIR is an absolute path, else a new private folder under the
// temporary directory (made once per process and kept).
Result<std::filesystem::path> private_icon_dir();

// Writes the pixels as <dir>/<TRAY_ICON_NAME>.png, readable by this user
// only, replacing an older file in one step.
Result<std::filesystem::path> write_tray_icon(const Icon& icon, const std::filesystem::path& dir);

}  // namespace quenmar::shell
