// Helpers shared by the fuzz targets: the input as text, splitting it into
// fields, and the check that stops a run when a property breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"

namespace quenmar::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Four bytes from `at` as a little-endian number; bytes past the end count
// as zero.
inline std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (at + i < s.size()) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// A broken property is a finding like a crash: the message names it and
// abort() makes libFuzzer keep the input that led here.
[[noreturn]] inline void broken(const char* property, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: property broken: %s\n  input: %.*s\n", file, line, property,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                               \
  do {                                                                         \
    if (!(cond)) ::quenmar::fuzz::broken(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// The first `count` - 1 lines of the input as fields, the rest (line feeds
// included) as the last field; missing fields are empty. Seeds stay plain
// text files this way.
inline std::vector<std::string_view> split_fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    std::size_t end = input.find('\n');
    if (end == std::string_view::npos) {
      fields.push_back(input);
      input = {};
      continue;
    }
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  fields.push_back(input);
  return fields;
}

// The client's records would flood the fuzzer's output and slow it down;
// targets that look at records use an observer instead.
inline void quiet_logs() {
  log::set_stdout(false);
}

// The start of a target that needs nothing but quiet logs.
#define FUZZ_QUIET_START()                             \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    ::quenmar::fuzz::quiet_logs();                     \
    return 0;                                          \
  }

// A folder of the run's own, made when first asked for and removed when the
// run ends.
class RunDir {
 public:
  RunDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmar-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) broken("the run's folder is made", __FILE__, __LINE__, pattern);
    path = pattern;
  }
  ~RunDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline const std::filesystem::path& run_dir() {
  static const RunDir dir;
  return dir.path;
}

// Commands that get through may write the pairing token or the log file,
// and a pairing starts the relay to the site's backend. The run gets its own
// configuration and data folders, removed when it ends, so that it never
// touches the files of the user who starts it; and no Steam sidecar (an
// empty path names none), without which the relay is never started.
inline void isolate() {
  ::setenv("MAVO_STEAM_BROKER", "", 1);
  ::setenv("XDG_CONFIG_HOME", (run_dir() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (run_dir() / "data").c_str(), 1);
}

}  // namespace quenmar::fuzz
