// A fake peer from tests/e2e/ run as a child process: it prints "PORT <n>"
// once it listens on 127.0.0.1 and ends when its standard input closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so the child inherits this process's environment as it stands at the
// moment of the call.
extern char** environ;

namespace quenmar::testing {

// Construction spawns the script and then blocks until its first output line arrives, so a
// finished object has a usable port. The object owns the child and two pipe ends, which is why it
// cannot be copied: two owners would wait for the same pid and close the same descriptors.
class PythonFake {
 public:
  // Starts tests/e2e/<script> with the arguments and waits up to `port_wait`
  // for its port.
  PythonFake(const std::string& script, const std::vector<std::string>& args, std::chrono::seconds port_wait)
      : name_(script) {
    std::vector<std::string> argv_text = {PYTHON, std::string(QUENMAR_SOURCE_DIR) + "/tests/e2e/" + script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    spawn(argv_text);
    port_ = read_port(port_wait);
  }
  PythonFake(const PythonFake&) = delete;
  PythonFake& operator=(const PythonFake&) = delete;
  ~PythonFake() { stop(); }

  int port() const { return port_; }

  // Closes its input and waits up to 5 s for it to end; a kill is the fallback.
  void stop() {
    // stop() leaves pid_ at -1, so the destructor does nothing after an explicit call.
    if (pid_ <= 0) return;
    close_fd(stdin_fd_);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it is reaped.
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The second waitpid blocks, but after SIGKILL that is short, and it keeps the child from
    // staying a zombie.
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    close_fd(stdout_fd_);
  }

 private:
  static constexpr const char* PYTHON = "/usr/bin/python3";

  static void close_fd(int& fd) {
    // The number is forgotten after closing, since the system may soon give it to another
    // descriptor.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void spawn(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Without O_CLOEXEC the child would inherit in[1] and hold its own standard input open, so
    // closing ours would not end it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so these two pipe ends survive as
    // descriptors 0 and 1.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    // posix_spawn returns the error number, and pid_ has no defined value after a failure, so it
    // is reset.
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("could not start " + name_);
    }
  }

  int read_port(std::chrono::seconds wait) {
    std::string line;
    // A fixed deadline, so output that trickles in cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (line.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_fd_, POLLIN, 0};
      // The remaining time is checked first because poll takes a negative timeout as no limit.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error(name_ + " did not report its port");
      char buf[64];
      ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      // poll also wakes when the other end is closed; read then gives 0.
      if (n <= 0) throw std::runtime_error(name_ + " ended before listening");
      line.append(buf, static_cast<std::size_t>(n));
    }
    // For "PORT 8080\n" the text from position 5 is "8080\n", and stoi stops at the line break.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected output of " + name_ + ": " + line);
    return std::stoi(line.substr(5));
  }

  std::string name_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace quenmar::testing
