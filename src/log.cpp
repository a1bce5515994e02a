#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "text.hpp"

namespace quenmar::log {

namespace {

// mu guards the other fields. fd is -1 when there is no file, and file_size counts on from the
// size at opening, so write needs no fstat for each record.
struct Sink {
  std::mutex mu;
  bool to_stdout = true;
  int fd = -1;
  std::filesystem::path path;
  std::uintmax_t max_bytes = MAX_FILE_BYTES;
  std::uintmax_t file_size = 0;
  std::map<int, Observer> observers;
  int next_id = 1;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may log during exit
  return *s;
}

// Continues after partial writes and interrupted calls; on other errors the rest of the data is
// dropped silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string escape_controls(std::string_view message) {
  bool clean = true;
  for (unsigned char c : message)
    if (c < 0x20 || c == 0x7F) clean = false;
  if (clean) return std::string(message);
  std::string out;
  out.reserve(message.size() + 8);
  for (unsigned char c : message) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// The log records every page address the player visits, so only the
// player may read it: a new file is made owner-only, and a file left by an
// older client with wider permissions is tightened when it is opened. Only
// a regular file is tightened: a link to a device stays as it is.
int open_owner_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
      ::fchmod(fd, 0600) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Opens the file at s.path; caller holds the lock.
std::string open_locked(Sink& s) {
  std::error_code ec;
  std::filesystem::create_directories(s.path.parent_path(), ec);
  int fd = open_owner_only(s.path);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= s.max_bytes) {
    ::close(fd);
    ::unlink(s.path.c_str());
    fd = open_owner_only(s.path);
    if (fd < 0) return std::strerror(errno);
    st.st_size = 0;
  }
  s.fd = fd;
  s.file_size = static_cast<std::uintmax_t>(st.st_size);
  return {};
}

// Deletes the full file and begins a new one; caller holds the lock. Gives
// why the new file could not be opened, or nothing.
std::string rotate_locked(Sink& s) {
  ::close(s.fd);
  // Cleared before reopening, so a failed open leaves no closed descriptor for write to use.
  s.fd = -1;
  ::unlink(s.path.c_str());
  return open_locked(s);
}

// Called without the lock, since the warning is itself a record.
void report_unopened(const std::filesystem::path& path, const std::string& failure) {
  warn(LIB, "could not open the log file {}: {}; logging to standard output only", path.string(), failure);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

// Zero seconds at Info with target quenmar_lib and message hi gives
// [1970-01-01][00:00:00][quenmar_lib][INFO] hi. The target is written as given, without escaping.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level),
                     escape_controls(message));
}

void open_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::string failure;
  {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    // Path and limit are kept because a later rotation reopens the file from them.
    s.path = path;
    s.max_bytes = max_bytes;
    failure = open_locked(s);
  }
  if (!failure.empty()) report_unopened(path, failure);
}

void close_file() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void set_stdout(bool on) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.to_stdout = on;
}

int add_observer(Observer observer) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  int id = s.next_id++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.observers.erase(id);
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink& s = sink();
  bool write_failed = false;
  std::string failure;
  std::string reopen_failure;
  std::string reopen_path;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Observers run with the lock held, so an observer that logs, or adds or removes observers,
    // would lock the same mutex twice.
    for (auto& [id, obs] : s.observers) obs(level, target, message);
    if (level == Level::Debug) return;
    std::string line = format_line(static_cast<std::int64_t>(std::time(nullptr)), level, target, message);
    if (s.to_stdout) write_all(STDOUT_FILENO, line);
    if (s.fd >= 0) {
      // With 2,097,100 bytes in the file and the default limit of 2,097,152, a 52-byte line still
      // fits and a 53-byte line starts a new file. An empty file takes a line of any length, since
      // starting anew would gain no room.
      if (s.file_size > 0 && s.file_size + line.size() > s.max_bytes) {
        reopen_failure = rotate_locked(s);
        if (!reopen_failure.empty()) reopen_path = s.path.string();
      }
      if (s.fd >= 0) {
        std::string_view rest = line;
        while (!rest.empty()) {
          ssize_t n = ::write(s.fd, rest.data(), rest.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in for the reason.
            failure = std::strerror(n < 0 ? errno : EIO);
            write_failed = true;
            break;
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
          s.file_size += static_cast<std::uintmax_t>(n);
        }
        if (write_failed) {
          ::close(s.fd);
          // With fd at -1, the warning sent below skips the file, so the nested call cannot fail
          // the same way and recurse again.
          s.fd = -1;
        }
      }
    }
  }
  // Reported after the lock is released, since a warning is itself a record.
  if (!reopen_failure.empty()) report_unopened(reopen_path, reopen_failure);
  if (write_failed) warn(LIB, "could not write the log file: {}; logging to standard output only", failure);
}

}  // namespace quenmar::log
