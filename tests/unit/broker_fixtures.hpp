// Shared pieces of the Steam broker link's tests: private directories,
// environment overrides, a clean BROKER_STATE, the development sidecar's
// path and the fake relay backend run as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_io.hpp"
#include "scoped_env.hpp"
#include "steam.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace quenmar::testing {

// The client ignores SIGPIPE for its whole life; so do these tests, so that
// writes to a sidecar that has gone fail instead of ending the test binary.
inline const bool SIGPIPE_IGNORED = (std::signal(SIGPIPE, SIG_IGN), true);

inline void reset_broker_state() {
  auto& s = BROKER_STATE;
  {
    std::lock_guard<std::mutex> lock(s.pairing_token_mu);
    s.pairing_token.reset();
  }
  {
    std::lock_guard<std::mutex> lock(s.token_path_mu);
    s.token_path.reset();
  }
  {
    std::lock_guard<std::mutex> lock(s.sidecar_sender_mu);
    s.sidecar_sender.reset();
  }
  s.relay_live = false;
  s.steam_connected = false;
  s.quitting = false;
  s.no_sidecar_logged = false;
  set_tray_refresher(nullptr);
}

inline std::optional<std::string> held_token() {
  std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
  return BROKER_STATE.pairing_token;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The development sidecar, built beside the test binaries' folder.
inline std::filesystem::path dev_sidecar_path() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return exe.parent_path().parent_path() / "devtools" / "steam-broker-dev";
}

// tests/e2e/fake_backend.py as a child process, listening on 127.0.0.1.
class FakeBackendProcess {
 public:
  FakeBackendProcess(const nlohmann::json& script, const std::filesystem::path& record,
                     const std::string& origin_template = "http://127.0.0.1:{port}",
                     std::vector<std::string> extra = {})
      : record_(record) {
    std::string program = "/usr/bin/python3";
    std::string source = std::string(QUENMAR_SOURCE_DIR) + "/tests/e2e/fake_backend.py";
    std::vector<std::string> args = {program,    source,        "--origin", origin_template,
                                     "--script", script.dump(), "--record", record.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    start(program, args);
    read_port();
  }
  ~FakeBackendProcess() { stop(); }

  int port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    // It ends when its standard input closes; a kill is the fallback.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (auto& line : read_lines(record_)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The texts the client sent on the connection, in order.
  std::vector<std::string> messages(int conn) const {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e["event"] == "message" && e["conn"] == conn) out.push_back(e["data"]);
    return out;
  }

 private:
  void start(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (rc != 0) throw std::runtime_error("could not start the fake backend");
  }

  void read_port() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the fake backend did not report its port");
      char buf[64];
      ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the fake backend ended before listening");
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected fake backend output: " + line);
    port_ = std::stoi(line.substr(5));
  }

  std::filesystem::path record_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace quenmar::testing
