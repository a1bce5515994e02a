// Writes that hit the file-size limit: they fail with an error instead of
// ending the process, and a file being replaced keeps its old content.
#include "posix_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "temp_dir.hpp"

namespace quenmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr rlim_t SIZE_LIMIT = 8;

struct ChildOutcome {
  int wait_status = 0;
  std::string error;  // the failed write's error text, empty on success
};

// Runs the write in a child process that ignores the write signals as the
// client does and may write no file beyond SIZE_LIMIT bytes; a pipe, which
// the limit does not cover, brings the error text back.
ChildOutcome run_under_size_limit(const std::function<Status()>& write) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ignore_write_signals();
    rlimit limit{SIZE_LIMIT, SIZE_LIMIT};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    Status status = write();
    if (!status) (void)write_all(pipe_fds[1], status.error());
    ::_exit(status ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  ChildOutcome outcome;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) outcome.error.append(chunk, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, &outcome.wait_status, 0);
  return outcome;
}

class FileSizeLimit : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
    return found;
  }

  quenmar::testing::TempDir tmp{"posix-io"};
  const fs::path& dir = tmp.path();
};

TEST_F(FileSizeLimit, WriteBeyondTheLimitFailsWithoutEndingTheProcess) {
  fs::path path = dir / "log";
  auto outcome = run_under_size_limit([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Status status = write_all(fd, "sixteen bytes!!!");
    ::close(fd);
    return status;
  });
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << "ended by signal " << WTERMSIG(outcome.wait_status);
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 1);
  EXPECT_EQ(outcome.error, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), "sixteen ");  // what fitted under the limit
}

TEST_F(FileSizeLimit, FailedReplacementLeavesTheOldFileWholeAndNoTemporaryFile) {
  fs::path path = dir / "steam-broker.token";
  write_file(path, "old-tok");
  auto outcome = run_under_size_limit([&] { return replace_file_private(path, "a-longer-new-token"); });
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << "ended by signal " << WTERMSIG(outcome.wait_status);
  EXPECT_EQ(outcome.error, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), "old-tok");
  EXPECT_EQ(names(), std::vector<std::string>{"steam-broker.token"});
}

}  // namespace
}  // namespace quenmar
