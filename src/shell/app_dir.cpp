// Where the running client lives, and what a restart starts.
#include <system_error>

#include "services.hpp"
#include "update_service.hpp"

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

Result<fs::path> executable_at_start() {
  // Asked once: after an update the link names the removed old file.
  static const Result<fs::path> exe = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("cannot find the client executable: " + ec.message());
    return p;
  }();
  return exe;
}

}  // namespace

Result<fs::path> application_dir() {
  auto exe = executable_at_start();
  if (!exe) return exe;
  return exe->parent_path();
}

Result<fs::path> restart_program() {
  auto exe = executable_at_start();
  if (!exe) return exe;
  std::error_code ec;
  fs::path launcher = exe->parent_path() / LAUNCHER_NAME;
  if (fs::is_regular_file(launcher, ec)) return launcher;
  return *exe;
}

}  // namespace quenmar::shell
