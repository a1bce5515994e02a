// A stand-in for the Discord desktop client's end of the IPC socket, served
// by a test thread: it accepts one connection and runs a script on it, or
// answers as Discord does and records every frame.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenmar::testing {

// The 36-character lower-case form of a version 4 (random) UUID.
inline bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

struct PeerFrame {
  std::uint32_t op;
  std::string payload;
};

class IpcPeer {
 public:
  explicit IpcPeer(const std::filesystem::path& path) : path_(path) {
    std::filesystem::remove(path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~IpcPeer() {
    join();
    ::close(listen_fd_);
    std::filesystem::remove(path_);
  }

  // Waits for the script to finish (it gives up accepting after 5 s).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Accepts one connection (within 5 s) and runs the script on it; the
  // connection is closed when the script returns.
  void serve(std::function<void(int fd)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }

  // Answers like Discord: a READY dispatch for the handshake, the command
  // echoed with evt null (or the reply given) for a command; records every
  // frame until the close frame or the end of the stream.
  void serve_like_discord(std::optional<nlohmann::json> command_reply = std::nullopt) {
    serve([this, command_reply](int fd) {
      while (auto f = read_frame(fd)) {
        record(*f);
        if (f->op == 2) return;
        nlohmann::json reply;
        if (f->op == 0) {
          reply = {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"nonce", nullptr}, {"data", {{"v", 1}}}};
        } else if (command_reply) {
          reply = *command_reply;
        } else {
          auto cmd = nlohmann::json::parse(f->payload);
          reply = {{"cmd", cmd["cmd"]},
                   {"data", cmd["args"]["activity"]},
                   {"evt", nullptr},
                   {"nonce", cmd["nonce"]}};
        }
        write_raw(fd, frame(1, reply.dump()));
      }
    });
  }

  // True when a connection waits to be accepted.
  bool has_waiting_connection() {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  std::vector<PeerFrame> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }

  static std::string frame(std::uint32_t op, std::string_view payload) {
    std::string out;
    auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(op);
    put(static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
  }

  static void write_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static bool read_exact(int fd, char* buf, std::size_t len, int timeout_ms) {
    std::size_t got = 0;
    while (got < len) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::recv(fd, buf + got, len - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::optional<PeerFrame> read_frame(int fd, int timeout_ms = 5000) {
    unsigned char header[8];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 8, timeout_ms)) return std::nullopt;
    auto u32 = [&](int at) {
      return std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 |
             std::uint32_t(header[at + 2]) << 16 | std::uint32_t(header[at + 3]) << 24;
    };
    PeerFrame f{u32(0), std::string(u32(4), '\0')};
    if (!read_exact(fd, f.payload.data(), f.payload.size(), timeout_ms)) return std::nullopt;
    return f;
  }

  // True when the peer has shut the stream down (reads give end of file).
  static bool sees_eof(int fd, int timeout_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }

 private:
  void record(const PeerFrame& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(f);
    }
    cv_.notify_all();
  }

  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerFrame> frames_;
};

}  // namespace quenmar::testing
