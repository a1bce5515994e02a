// The client's levelled logger. Every record carries the target of its
// module; records at info and above go to standard output and to the log
// file, debug records are dropped before either output.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quenmar::log {

enum class Level { Error, Warn, Info, Debug };

const char* level_name(Level level);

inline constexpr std::uintmax_t MAX_FILE_BYTES = 2'097'152;

// Targets, one per module.
inline constexpr std::string_view LIB = "quenmar_lib";
inline constexpr std::string_view GAME = "quenmar_lib::game";
inline constexpr std::string_view BOOT = "quenmar_lib::boot";
inline constexpr std::string_view BRIDGE = "quenmar_lib::bridge";
inline constexpr std::string_view DEEPLINK = "quenmar_lib::deeplink";
inline constexpr std::string_view TRAY = "quenmar_lib::tray";
inline constexpr std::string_view UPDATES = "quenmar_lib::updates";
inline constexpr std::string_view CONFIG = "quenmar_lib::config";
inline constexpr std::string_view STEAM = "quenmar_lib::steam";
inline constexpr std::string_view SBRK = "quenmar_lib::sbrk";
inline constexpr std::string_view DISCORD = "quenmar_lib::discord";

// Formats one line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", time
// in UTC. Control characters in the message are escaped so that text from
// outside can never start a record of its own.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message);

// Opens (or reopens) the log file for appending; a file that is already at
// the size limit is begun anew. On failure standard output goes on and one
// warning says why.
void open_file(const std::filesystem::path& path, std::uintmax_t max_bytes = MAX_FILE_BYTES);
void set_stdout(bool on);
void close_file();

// Observers see every record, debug included, before the level filter.
// Tests use them; the client has none.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quenmar::log
