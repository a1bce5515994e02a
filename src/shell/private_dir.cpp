/*
 * Works out the per-user runtime folder from the environment, then creates or vets it; the two
 * steps are separate calls, so having the path says nothing about the folder.
 */
#include "shell/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "context.hpp"
#include "text.hpp"

namespace quenmar::shell {

namespace {

std::string os_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Result<std::filesystem::path> app_runtime_dir() {
  auto runtime = env_var("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || (*runtime)[0] != '/') return err("XDG_RUNTIME_DIR is not set");
  return std::filesystem::path(*runtime) / IDENTIFIER;
}

Status make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err(os_error("cannot create the runtime directory"));
  struct stat st {};
  // lstat() looks at the name itself, so a link fails the S_ISDIR test even when it leads to a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) return err(os_error("cannot inspect the runtime directory"));
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a directory");
  if (st.st_uid != ::getuid()) return err(dir.string() + " belongs to another user");
  // A folder found with 0755, say, is narrowed to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return err(os_error("cannot make the runtime directory private"));
  return {};
}

}  // namespace quenmar::shell
