// Registering the client with the desktop as the handler of its URL
// schemes: a desktop entry in the user's applications folder and the user's
// default-application list. Plain files only, so this runs without a display.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar::shell {

inline constexpr std::string_view DESKTOP_ENTRY_NAME = "net.quenmar.client.desktop";
// The entry's icon, by name in the user's icon theme.
inline constexpr std::string_view DESKTOP_ICON_NAME = "net.quenmar.client";

struct DesktopIcon {
  int size = 0;     // pixels a side
  std::string png;  // the file's bytes
};

struct DesktopPaths {
  std::filesystem::path executable;   // what the desktop entry starts
  std::filesystem::path data_home;    // the entry goes to <data home>/applications
  std::filesystem::path config_home;  // the defaults go to <config home>/mimeapps.list
  // Installed as <data home>/icons/hicolor/<size>x<size>/apps/<icon name>.png.
  std::vector<DesktopIcon> icons;
};

// One argument of an Exec key: quoted, with the quoting, field-code and
// string escapes of the Desktop Entry format applied, so the desktop hands
// the program exactly this path.
std::string exec_argument(std::string_view argument);

std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes);

// The list's text with the entry first among the handlers of the scheme in
// [Default Applications]; every other line stays as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry);

// Writes through a temporary file in the same folder and a rename, so a
// reader sees the old text or the new one, never a part. A symbolic link is
// followed and its target replaced.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// One scheme after the other: the entry is rewritten to list the schemes
// registered so far and the scheme's default is set; the first failure ends
// the registration. The icons are installed before the entry first names
// them; one that cannot be written is logged and the registration goes on.
// The desktop's handler cache is then refreshed when its tool is installed:
// the tool runs on its own, and its outcome is logged when it ends. When
// the entry and the defaults already read as they would be written and the
// cache lists the entry for every scheme, nothing is written and the tool
// is not run.
Status register_scheme_handlers(const DesktopPaths& paths, const std::vector<std::string>& schemes);

}  // namespace quenmar::shell
