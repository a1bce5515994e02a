// Thin helpers over file descriptors: an owner, whole reads and writes, and
// error texts in the form the client reports operating-system failures in.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace quenmar {

// Owns a file descriptor; closes it when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads exactly `size` bytes at `offset`; false when the file ends first or
// the read fails.
bool read_exact_at(int fd, void* out, std::size_t size, std::uint64_t offset);

// "<system message> (os error <n>)", for example "Broken pipe (os error 32)".
std::string os_error_text(int error_number);

// Writes every byte, going on after partial writes and repeating writes that
// a signal interrupted. A write that accepts nothing fails with
// "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes);

// Replaces the file with one holding exactly the content, owner-only
// (0600): a temporary file in the same directory is written, flushed to disk
// and renamed over the old one, so readers see the old file or the whole new
// one, never a part.
Status replace_file_private(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that a replace_file_private interrupted by the
// end of the process left beside the file: regular files named "." + its
// name + "." + six letters or digits. Nothing else is touched, and failures
// are ignored.
void remove_replacement_leftovers(const std::filesystem::path& path);

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE, and
// a write beyond the file-size limit fail with EFBIG, instead of ending the
// process with SIGPIPE or SIGXFSZ.
void ignore_write_signals();

// The signals that ignore_write_signals() ignores. An ignored signal stays
// ignored across exec, so programs the client starts get them back at default.
void add_write_signals(sigset_t& set);

// True when the process at the other end of a connected local socket runs
// as the same user as this one (its credentials as the kernel recorded them
// when it connected or listened); false when they cannot be read.
bool peer_is_same_user(int fd);

// Adds, as the last of a spawn's file actions, the closing of every
// descriptor above standard error, so that a program the client starts gets
// standard input, output and error only. A descriptor that some library
// opened without close-on-exec (a connection, a download file) would
// otherwise live on in the program for as long as it runs.
void keep_only_standard_streams(posix_spawn_file_actions_t& actions);

// Closes the descriptor when it is open and marks it closed.
void close_fd(int& fd);

}  // namespace quenmar
