// Our client for the Discord desktop client's local IPC socket: finding the
// socket, the handshake, and frames of an opcode, a length and JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace quenmar::discord_ipc {

inline constexpr std::string_view LOG_TARGET = "quenmar_lib::discord::ipc";

enum Opcode : std::uint32_t { HANDSHAKE = 0, FRAME = 1, CLOSE = 2 };

// Discord's replies are a few hundred bytes; anything near this bound is not
// a reply to us, and reading it would only let a stray peer make us allocate.
inline constexpr std::size_t MAX_REPLY_BYTES = 64 * 1024;
// Discord answers within milliseconds; a peer that stays silent this long is
// treated as gone rather than left to hold the worker.
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{5000};
// The longest a connect waits for a listener to take it: one whose backlog
// is full and that never accepts costs no more than this.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Every candidate path that exists, in the order the desktop clients
// (plain, Flatpak, Snap) place their sockets.
std::vector<std::filesystem::path> find_pipes(const EnvLookup& env);
// The first of them; none when no path exists.
std::optional<std::filesystem::path> find_pipe(const EnvLookup& env);

// The 8-byte header (opcode and payload length, little-endian) and the payload.
std::string encode_frame(std::uint32_t op, std::string_view payload);

// Compact JSON, members in byte order of their keys.
std::string to_wire(const nlohmann::json& payload);

// A random UUID of version 4 in its lower-case hyphenated form.
std::string new_nonce();

class Client {
 public:
  // Tries the candidate paths in the search order until one connects and
  // completes the handshake. The presence names the player and the address
  // of the server they play on, so only a socket file of the player's own
  // user, whose listener also runs as that user, is used: anything else is
  // passed over. A connect that fails or waits past CONNECT_TIMEOUT, or a
  // handshake that fails or is refused, also moves the search on. The one
  // warning is logged when no candidate was the player's own socket; the
  // error is then "could not find pipe", else the last failure's text.
  static Result<Client> connect(const std::string& app_id, const EnvLookup& env);
  // The same for one path; another user's socket is refused.
  static Result<Client> connect_path(const std::filesystem::path& path, const std::string& app_id,
                                     std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT,
                                     std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT);
  // A client over a socket that is already connected and past the
  // handshake, such as one end of a socket pair; it owns the descriptor.
  static Client adopt(int fd, std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT);

  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  Status write_frame(std::uint32_t op, const nlohmann::json& payload);
  // One frame's payload as JSON; a peer that closes, stays silent past the
  // reply timeout or announces more than MAX_REPLY_BYTES is an error.
  Result<nlohmann::json> read_frame();
  // Writes the close frame (a failure is ignored) and shuts the socket down
  // both ways; the client is unusable afterwards.
  void close();

 private:
  Client(int fd, std::chrono::milliseconds reply_timeout) : fd_(fd), reply_timeout_(reply_timeout) {}

  // One candidate: the client, or why not. `skipped` tells whether the path
  // was passed over without a connection to a listener of the player's own.
  static Result<Client> try_path(const std::filesystem::path& path, const std::string& app_id,
                                 std::chrono::milliseconds reply_timeout,
                                 std::chrono::milliseconds connect_timeout, bool& skipped);
  // One frame's opcode and payload.
  Result<std::pair<std::uint32_t, nlohmann::json>> read_any_frame();
  // Takes the connected descriptor and completes the handshake on it.
  static Result<Client> greet(int fd, const std::string& app_id, std::chrono::milliseconds reply_timeout);
  Status read_exact(char* buf, std::size_t len, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds reply_timeout_;
};

}  // namespace quenmar::discord_ipc
