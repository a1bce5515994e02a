#include "posix_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

namespace quenmar {

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    if (n == 0) return err("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Writes, flushes and closes the temporary file; gives the first failure.
Status fill_and_close(int fd, std::string_view content) {
  Status status;
  if (::fchmod(fd, 0600) != 0) status = err(os_error_text(errno));
  if (status) status = write_all(fd, content);
  if (status && ::fsync(fd) != 0) status = err(os_error_text(errno));
  if (::close(fd) != 0 && status) status = err(os_error_text(errno));
  return status;
}

// mkostemp replaces these six characters with letters and digits.
constexpr std::string_view TEMP_SUFFIX = "XXXXXX";

std::string replacement_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

bool is_replacement_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + TEMP_SUFFIX.size() || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool read_exact_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

Status replace_file_private(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path dir = path.parent_path();
  std::string temp = (dir / (replacement_prefix(path) + std::string(TEMP_SUFFIX))).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  Status status = fill_and_close(fd, content);
  if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = err(os_error_text(errno));
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // Makes the rename itself durable; the new content is already on disk.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

void remove_replacement_leftovers(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string prefix = replacement_prefix(path);
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_replacement_name(it->path().filename().string(), prefix)) continue;
    // A link or a directory of that name is not one of ours; unlink never
    // follows a link that took the file's place meanwhile.
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != fs::file_type::regular) continue;
    ::unlink(it->path().c_str());
  }
}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void add_write_signals(sigset_t& set) {
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

void close_fd(int& fd) {
  if (fd < 0) return;
  // After EINTR the descriptor is already released on Linux, so it is never retried.
  ::close(fd);
  fd = -1;
}

void keep_only_standard_streams(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

}  // namespace quenmar
