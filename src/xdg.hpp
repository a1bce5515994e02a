// Per-user directories of the application, by the XDG base-directory rules.
#pragma once

#include <filesystem>

#include "result.hpp"

namespace quenmar {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> config_home();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::filesystem::path> data_home();

// <config home>/<identifier>, <data home>/<identifier> and its logs/ folder.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_data_dir();
Result<std::filesystem::path> app_log_dir();

}  // namespace quenmar
