/*
 * Builds per-user directory paths in layers: a base directory comes from its environment variable
 * or from the home directory, and the application's paths append to that base. Nothing is created
 * or checked on disk, and a failed home lookup passes unchanged through each layer.
 */
#include "xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include "context.hpp"
#include "text.hpp"

namespace quenmar {

namespace {

Result<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // getpwuid() returns static storage that a later call may overwrite, so the directory is copied
  // into a path at once.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return err("no home directory");
}

Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  if (auto v = env_var(var); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> app_config_dir() {
  auto base = config_home();
  if (!base) return base;
  return *base / IDENTIFIER;
}

Result<std::filesystem::path> app_data_dir() {
  auto base = data_home();
  if (!base) return base;
  return *base / IDENTIFIER;
}

Result<std::filesystem::path> app_log_dir() {
  auto base = app_data_dir();
  if (!base) return base;
  return *base / "logs";
}

}  // namespace quenmar
