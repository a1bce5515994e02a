// Shared pieces of the Steam broker link's tests: private directories,
// environment overrides, a clean BROKER_STATE, the development sidecar's
// path and the fake relay backend run as a child process.
#pragma once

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
#include "python_fake.hpp"
#include "scoped_env.hpp"
#include "steam.hpp"
#include "temp_dir.hpp"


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
      : record_(record),
        process_("fake_backend.py", arguments(script, record, origin_template, std::move(extra)),
                 std::chrono::seconds(20)) {}

  int port() const { return process_.port(); }
  void stop() { process_.stop(); }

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
  static std::vector<std::string> arguments(const nlohmann::json& script, const std::filesystem::path& record,
                                            const std::string& origin_template,
                                            std::vector<std::string> extra) {
    std::vector<std::string> args = {"--origin",    origin_template, "--script",
                                     script.dump(), "--record",      record.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::filesystem::path record_;
  PythonFake process_;
};

}  // namespace quenmar::testing
