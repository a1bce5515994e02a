/*
 * Registers the client as the desktop's handler for its URL schemes by writing the icons, a
 * desktop entry and the default-handler lines of mimeapps.list. register_scheme_handlers drives
 * it: it first compares the files with what it would write and stops there when nothing differs.
 * Otherwise it adds one scheme at a time and finally starts the desktop's cache tool in the
 * background. Both the comparison and the writing use the same text builders, so these must give
 * the same output for the same input. File changes go through write_file_atomically.
 */
#include "desktop_entry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "context.hpp"
#include "log.hpp"
#include "posix_io.hpp"
#include "text.hpp"

extern char** environ;

namespace quenmar::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULTS_SECTION = "[Default Applications]";
constexpr std::string_view CACHE_TOOL = "update-desktop-database";

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// Scheme names end up in a key of the default list and in the entry's
// MimeType, so anything beyond the URL scheme grammar is refused.
bool valid_scheme(std::string_view s) {
  // The cast matters: the character functions are undefined for a negative char, which a UTF-8
  // byte can be. The grammar also keeps out ';', '=' and line breaks, which would split a key or a
  // list.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A final line feed does not produce an extra empty line, but blank lines inside the text are
// kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The handlers already listed for the key, without ours, in their order.
std::string handler_value(std::string_view line, std::string_view entry) {
  // Our entry goes first because the first handler listed is the preferred one. With entry "q",
  // the line "k=a;q;b" becomes "q;a;b;". Empty items vanish.
  std::string value = std::string(entry) + ";";
  auto rest = line.substr(line.find('=') + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find(';', start);
    if (end == std::string_view::npos) end = rest.size();
    auto item = trim_line(rest.substr(start, end - start));
    if (!item.empty() && item != entry) value += std::string(item) + ";";
    start = end + 1;
  }
  return value;
}

// Spaces and tabs around the key are ignored, but the key must match whole, so a line commented
// out with '#' does not count.
bool is_key_line(std::string_view line, std::string_view key) {
  auto eq = line.find('=');
  return eq != std::string_view::npos && trim_line(line.substr(0, eq)) == key;
}

// Whether the key line's list of handlers holds the entry.
bool lists_handler(std::string_view line, std::string_view entry) {
  // Expects a line that is_key_line has accepted. Items are compared whole, so an entry whose name
  // merely contains ours is no match.
  auto rest = line.substr(line.find('=') + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find(';', start);
    if (end == std::string_view::npos) end = rest.size();
    if (trim_line(rest.substr(start, end - start)) == entry) return true;
    start = end + 1;
  }
  return false;
}

// A file that does not exist reads as empty text, which lets a first registration start from
// nothing. Other failures to open are errors, so that callers do not mistake an unreadable file
// for an empty one.
Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return err(fmt::format("could not read {}: {}", path.string(), errno_text(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// write may take only part of the content or be interrupted by a signal, so the loop goes on with
// the rest. The fsync puts the data on disk before the caller renames the file into place;
// otherwise a crash could leave the new name on incomplete content.
Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    auto n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text(errno));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return err(errno_text(errno));
  return {};
}

std::string tool_outcome(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "an unknown end";
}

// Waits for the tool on a thread of its own, so that nothing in start-up
// waits for it, and reaps it when it ends.
void log_when_it_ends(pid_t pid) {
  // The thread is detached because nobody joins it, and destroying a joinable std::thread ends the
  // process. Its constructor throws when no thread can be started; that costs only the report, not
  // the registration.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        log::info(log::LIB, "{} refreshed the desktop's handler cache", CACHE_TOOL);
      else
        log::warn(log::LIB, "{} ended with {}", CACHE_TOOL, tool_outcome(status));
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(log::LIB, "{} runs unwatched: {}", CACHE_TOOL, e.what());
  }
}

// A missing tool is fine: the defaults list alone already names the handler.
void refresh_handler_cache(const fs::path& applications) {
  // The tool's standard streams all go to /dev/null, so its messages do not mix with the client's
  // output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  keep_only_standard_streams(actions);
  std::string dir = applications.string();
  // posix_spawnp wants mutable argument strings, hence the local copies, which need to live only
  // until the call returns.
  std::string tool(CACHE_TOOL);
  char quiet[] = "-q";
  char* argv[] = {tool.data(), quiet, dir.data(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number and does not set errno; on failure there is no process to
  // wait for.
  if (spawned == 0) log_when_it_ends(pid);
}

// Each icon goes in whole, as the entry does, so that the desktop never
// reads half a picture. An icon already in place as it is stays untouched,
// which spares the disk a write at every start.
void install_icons(const DesktopPaths& paths) {
  for (const auto& icon : paths.icons) {
    auto dir = paths.data_home / "icons" / "hicolor" / fmt::format("{0}x{0}", icon.size) / "apps";
    auto file = dir / (std::string(DESKTOP_ICON_NAME) + ".png");
    // A missing icon reads as empty and so differs from the picture. An unreadable one is also
    // written anew.
    if (auto present = read_file(file); present && *present == icon.png) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    Status st = ec ? err(fmt::format("could not create {}: {}", dir.string(), ec.message()))
                   : write_file_atomically(file, icon.png);
    // An icon that fails is only logged, and the loop goes on: the link handler works without a
    // picture.
    if (!st) log::warn(log::LIB, "could not install the application icon: {}", st.error());
  }
}

Status write_entry(const DesktopPaths& paths, const std::vector<std::string>& schemes) {
  auto dir = paths.data_home / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  return write_file_atomically(dir / DESKTOP_ENTRY_NAME, desktop_entry_text(paths.executable, schemes));
}

// Other applications keep their defaults in this list too, so it is read, changed and written back
// whole. A read error stops here, because writing on would replace their lines with ours alone.
Status set_default(const DesktopPaths& paths, const std::string& scheme) {
  std::error_code ec;
  fs::create_directories(paths.config_home, ec);
  if (ec) return err(fmt::format("could not create {}: {}", paths.config_home.string(), ec.message()));
  auto list = paths.config_home / "mimeapps.list";
  auto text = read_file(list);
  if (!text) return err(text.error());
  return write_file_atomically(list, with_default_handler(*text, scheme, DESKTOP_ENTRY_NAME));
}

// Whether the files already say what registering would write, and the
// desktop's handler cache already lists the entry for every scheme: then a
// start writes nothing, syncs nothing to disk and runs no cache tool, which
// is what every start but the first would otherwise do before the first
// window.
bool already_registered(const DesktopPaths& paths, const std::vector<std::string>& schemes) {
  if (schemes.empty()) return false;
  // A bad scheme name answers false, so that the registration loop runs and reports it.
  for (const auto& scheme : schemes)
    if (!valid_scheme(scheme)) return false;
  auto applications = paths.data_home / "applications";
  auto entry = read_file(applications / DESKTOP_ENTRY_NAME);
  if (!entry || *entry != desktop_entry_text(paths.executable, schemes)) return false;
  auto list = read_file(paths.config_home / "mimeapps.list");
  if (!list) return false;
  std::string defaults = *list;
  // Applying the change to a list that already has it gives the same text back, so equality means
  // there is nothing to write. A list without a final line feed counts as different, since the
  // result always ends its lines with one.
  for (const auto& scheme : schemes) defaults = with_default_handler(defaults, scheme, DESKTOP_ENTRY_NAME);
  if (defaults != *list) return false;
  auto cache = read_file(applications / "mimeinfo.cache");
  if (!cache) return false;
  auto lines = split_lines(*cache);
  for (const auto& scheme : schemes) {
    auto key = "x-scheme-handler/" + scheme;
    bool listed = false;
    for (const auto& line : lines)
      if (is_key_line(line, key)) listed = listed || lists_handler(line, DESKTOP_ENTRY_NAME);
    if (!listed) return false;
  }
  return true;
}

}  // namespace

// Escapes in two layers, the inner one for the quoted argument and the outer one for the key's
// string value. "/a$b" is first quoted as "/a\$b" and then stored with two backslashes before the
// '$'; a backslash in the path ends up as four. '%' is doubled because a single one starts a field
// code such as %u.
std::string exec_argument(std::string_view argument) {
  // Inside double quotes only these four need a backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The key's value is a string, whose own escapes are undone before the
  // quoting is read, so every backslash is doubled once more.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktop_entry_text(const fs::path& executable, const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Game;\n"
      "MimeType={}\n",
      PRODUCT_NAME, exec_argument(executable.string()), DESKTOP_ICON_NAME, mime);
}

std::string with_default_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry) {
  auto lines = split_lines(mimeapps);
  auto key = "x-scheme-handler/" + std::string(scheme);
  std::size_t section = lines.size();
  // The first matching section wins; the size of the list serves as the mark for "not found".
  for (std::size_t i = 0; i < lines.size() && section == lines.size(); ++i)
    if (trim_line(lines[i]) == DEFAULTS_SECTION) section = i;

  if (section == lines.size()) {
    if (!lines.empty() && !trim_line(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(DEFAULTS_SECTION);
    lines.push_back(key + "=" + std::string(entry) + ";");
  } else {
    bool found = false;
    std::size_t last = section;  // the section's last line that is not blank
    // Stops at the next section header, so the same key under another section is left alone. A key
    // that occurs twice in this section is rewritten both times.
    for (std::size_t i = section + 1; i < lines.size() && !trim_line(lines[i]).starts_with('['); ++i) {
      if (is_key_line(lines[i], key)) {
        lines[i] = key + "=" + handler_value(lines[i], entry);
        found = true;
      }
      if (!trim_line(lines[i]).empty()) last = i;
    }
    // The new key goes right after the last line with content, which keeps the blank lines before
    // the next section. With the header at 0, a key at 1, a blank at 2 and the next header at 3,
    // it is inserted at 2.
    if (!found)
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                   key + "=" + std::string(entry) + ";");
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::path target = path;
  // rename would replace the link itself with a plain file, so the file it points to becomes the
  // target.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::weakly_canonical(path, ec);
    if (ec) return err(fmt::format("could not resolve {}: {}", path.string(), ec.message()));
  }
  // mkstemp creates the file readable by its owner only. The old file's permission bits are
  // carried over, and a new file gets 0644.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. mkstemp fills in the X's in place, and the later steps use that name.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return err(fmt::format("could not write {}: {}", target.string(), errno_text(errno)));
  auto written = write_all(fd, content);
  if (written && ::fchmod(fd, mode) != 0) written = err(errno_text(errno));
  // close stands first in the condition so that it also runs after an earlier failure; its own
  // error is kept only when there was none before.
  if (::close(fd) != 0 && written) written = err(errno_text(errno));
  // The rename swaps the content in one step: a reader sees the old file or the new one, never a
  // part.
  if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = err(errno_text(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return err(fmt::format("could not write {}: {}", target.string(), written.error()));
  }
  return {};
}

Status register_scheme_handlers(const DesktopPaths& paths, const std::vector<std::string>& schemes) {
  if (!is_valid_utf8(paths.executable.string()))
    return err("the executable's path is not valid UTF-8, which a desktop entry cannot hold");
  std::vector<std::string> registered;
  Status status;
  // Icons come before the early return, so a changed picture is still installed when the entry
  // itself is up to date.
  if (!schemes.empty()) install_icons(paths);
  if (already_registered(paths, schemes)) return status;
  for (const auto& scheme : schemes) {
    if (!valid_scheme(scheme)) {
      status = err(fmt::format("{} is not a URL scheme", debug_str(scheme)));
      break;
    }
    // The entry is rewritten with the schemes taken so far. For "a" and then "1b", the entry and
    // the default for "a" are written, "1b" is refused, and the error is returned with "a" left in
    // place.
    registered.push_back(scheme);
    if (status = write_entry(paths, registered); !status) break;
    if (status = set_default(paths, scheme); !status) break;
  }
  // Runs after a failure too, since the schemes handled before it may already be in the entry.
  if (!registered.empty()) refresh_handler_cache(paths.data_home / "applications");
  return status;
}

}  // namespace quenmar::shell
