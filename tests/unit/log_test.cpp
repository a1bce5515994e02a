#include "log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_app.hpp"
#include "file_io.hpp"

using namespace quenmar;
namespace fs = std::filesystem;

namespace {

using quenmar::testing::read_file;

// The process id in the name keeps parallel runs apart. SetUp does not create the logs folder, so
// open_file has to do so.
struct LogFile : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("quenmar-log-test-" + std::to_string(::getpid()));
  fs::path file = dir / "logs" / "quen-mar.log";
  void SetUp() override {
    fs::remove_all(dir);
    log::set_stdout(false);
  }
  // The file is closed before its folder is removed, which also covers tests that end with the log
  // still open.
  void TearDown() override {
    log::close_file();
    log::set_stdout(true);
    fs::remove_all(dir);
  }
  // Every record below is 40 bytes: a 35-byte prefix for target "t" and level INFO... measured.
  static std::size_t line_len(std::string_view message) {
    // The time stamp has a fixed width, so a line stamped 0 is as long as one written now. The
    // length includes the newline.
    return log::format_line(0, log::Level::Info, "t", message).size();
  }
};

}  // namespace

// The times sit on edges: the last second of 2026, the leap day of 2000, and 86399, the last
// second of the first day (24 * 3600 - 1).
TEST(LogFormat, LineFormatInUtc) {
  struct Case {
    std::int64_t t;
    log::Level level;
    std::string want;
  } cases[] = {
      {0, log::Level::Info, "[1970-01-01][00:00:00][quenmar_lib::game][INFO] hello\n"},
      {1798761599, log::Level::Error, "[2026-12-31][23:59:59][quenmar_lib::game][ERROR] hello\n"},
      {951782400, log::Level::Warn, "[2000-02-29][00:00:00][quenmar_lib::game][WARN] hello\n"},
      {86399, log::Level::Debug, "[1970-01-01][23:59:59][quenmar_lib::game][DEBUG] hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_line(c.t, c.level, log::GAME, "hello"), c.want);
}

// Line feed, carriage return and escape are written out as visible text, so the only real newline
// is the one ending the record.
TEST(LogFormat, ControlCharactersCannotForgeARecord) {
  std::string line =
      log::format_line(0, log::Level::Warn, "t", "x\n[1970-01-01][00:00:00][t][ERROR] forged\r\x1b");
  EXPECT_EQ(line, "[1970-01-01][00:00:00][t][WARN] x\\n[1970-01-01][00:00:00][t][ERROR] forged\\r\\u{1b}\n");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// The second open_file must append, since "one" was written before the first close.
TEST_F(LogFile, DebugIsDroppedAndRecordsAppendAcrossOpens) {
  log::open_file(file);
  log::info("t", "one");
  log::debug("t", "hidden");
  log::close_file();
  log::open_file(file);
  log::warn("t", "two {}", 2);
  log::close_file();
  std::string text = read_file(file);
  EXPECT_NE(text.find("[t][INFO] one\n"), std::string::npos);
  EXPECT_NE(text.find("[t][WARN] two 2\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LogFile, SizeRuleAtTheExactBoundary) {
  const std::size_t n = line_len("aaaa");
  // Room for exactly three records: the third fits to the byte.
  log::open_file(file, 3 * n);
  for (int i = 0; i < 3; ++i) log::info("t", "aaaa");
  // Read while the log is still open, so each record has to reach the file without waiting for
  // close_file.
  EXPECT_EQ(fs::file_size(file), 3 * n);
  // The fourth would pass the limit: the file is begun anew with it alone.
  log::info("t", "bbbb");
  EXPECT_EQ(fs::file_size(file), n);
  EXPECT_NE(read_file(file).find("bbbb"), std::string::npos);
  EXPECT_EQ(read_file(file).find("aaaa"), std::string::npos);
  log::close_file();
}

TEST_F(LogFile, RecordLargerThanTheLimitIsNeverSplit) {
  log::open_file(file, 10);
  log::info("t", "a record longer than ten bytes");
  EXPECT_EQ(read_file(file),
            log::format_line(std::time(nullptr), log::Level::Info, "t", "a record longer than ten bytes"));
  log::close_file();
}

TEST_F(LogFile, FileAtTheLimitWhenOpenedIsBegunAnew) {
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(100, 'x');
  }
  log::open_file(file, 100);
  log::info("t", "fresh");
  // Neither the line prefix nor "fresh" contains an x, so finding one would mean old content was
  // kept.
  EXPECT_EQ(read_file(file).find('x'), std::string::npos);
  log::close_file();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(99, 'x');
  }
  log::open_file(file, 1000);  // below the limit: appended to
  log::info("t", "kept");
  EXPECT_EQ(read_file(file).substr(0, 99), std::string(99, 'x'));
}

// The log names every page the player visits, so only the player may read
// it: whether the file is new, left by an older client, or begun anew.
TEST_F(LogFile, OnlyItsOwnerCanReadIt) {
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // none: no file yet
    std::uintmax_t max_bytes;
  };
  const auto wide = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read;
  std::vector<Case> cases = {
      {"a new file", std::nullopt, 1000},
      {"a file another client left readable", wide, 1000},
      {"a full file begun anew", wide, 10},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    ::umask(022);
    if (c.existing) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << std::string(20, 'x');
      fs::permissions(file, *c.existing);
    }
    log::open_file(file, c.max_bytes);
    log::info("t", "secret page");
    log::close_file();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    EXPECT_NE(read_file(file).find("secret page"), std::string::npos) << c.name;
  }
}

// The failed open gives the single warning; the record logged afterwards must not add another.
TEST_F(LogFile, UnopenableFileWarnsOnce) {
  quenmar::testing::LogCapture logs;
  fs::create_directories(dir);
  fs::create_directories(dir / "blocked");
  log::open_file(dir / "blocked");  // a directory cannot be opened for writing
  log::info("t", "still fine");
  auto seen = logs.messages(log::Level::Warn);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("could not open the log file"), std::string::npos);
}

TEST_F(LogFile, FullFileThatCannotBeBegunAnewWarnsOnce) {
  const std::size_t n = line_len("aaaa");
  // Room for two records. The first is written before the move and the second follows the open
  // file to its new place, filling it to 2 * n. The third needs a new file, whose parent is now a
  // regular file, and gives the warning; the fourth stays quiet.
  log::open_file(file, 2 * n);
  log::info("t", "aaaa");
  // The directory is replaced by a file while the log is open, so no new
  // file can be begun when this one is full.
  fs::rename(file.parent_path(), dir / "moved");
  { std::ofstream(file.parent_path()) << "in the way"; }
  quenmar::testing::LogCapture logs;
  log::info("t", "aaaa");
  log::info("t", "past the limit");
  log::info("t", "and more");
  auto seen = logs.messages(log::Level::Warn);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "could not open the log file " + file.string() +
                         ": Not a directory; logging to standard output only");
  // The full file is left as it was: the records that did not fit are not in it.
  EXPECT_EQ(fs::file_size(dir / "moved" / "quen-mar.log"), 2 * n);
}

TEST_F(LogFile, ConcurrentWritersNeverInterleave) {
  log::open_file(file);
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The fixed start and the 50 z's at the end mark a whole record: a line torn by another
      // thread would fail one of the checks below or change the count of 8 * 300 = 2400.
      for (int i = 0; i < kEach; ++i) log::info("t", "thread {} record {} {}", t, i, std::string(50, 'z'));
    });
  for (auto& th : threads) th.join();
  log::close_file();
  std::istringstream lines(read_file(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find("[t][INFO] thread "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 50), std::string(50, 'z')) << line;
  }
  EXPECT_EQ(count, kThreads * kEach);
}
