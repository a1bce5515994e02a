// The Steam sidecar: finding it, the SBRK frames on its standard input and
// output, and the sidecar thread that serves game-directory and mint requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "channel.hpp"
#include "result.hpp"

namespace quenmar {

inline constexpr std::size_t MAX_PAYLOAD = 4096;
inline constexpr std::string_view FRAME_MAGIC = "SBRK";
inline constexpr std::size_t FRAME_HEADER_BYTES = 6;
// How long a mint waits for the sidecar's answer after writing its request.
inline constexpr std::chrono::nanoseconds MINT_ANSWER_WAIT =
    std::chrono::seconds(4) + std::chrono::nanoseconds(500'000'000);

// Ticket bytes, or an error text.
using MintResult = Result<std::string>;

struct MintRequest {
  Sender<MintResult> reply;
  std::string server;
  std::string steamid;
  std::int32_t challenge = 0;
  bool secure = false;
};

struct SetGameDirRequest {
  std::string dir;
};

using SidecarRequest = std::variant<MintRequest, SetGameDirRequest>;

// MAVO_STEAM_BROKER when set (a regular file or nothing), else
// steam-broker beside the running executable when that is a regular file.
std::optional<std::filesystem::path> find_broker();

// One frame: magic, 16-bit little-endian length, payload.
Status write_frame(int fd, std::string_view payload);

// Splits the sidecar's byte stream into frame payloads. It never
// resynchronises: after a bad header every later step repeats the error.
class FrameParser {
 public:
  struct Step {
    enum class Kind { NeedMore, Frame, Error } kind = Kind::NeedMore;
    std::string payload;  // Frame: the payload; Error: "invalid frame magic" or "frame too large"
  };

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  Step next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Reads frames from the sidecar's standard output and sends each payload on
// the answer channel. Owns the descriptor and closes it when it ends.
void frame_reader_thread(int stdout_fd, Sender<std::string> answers);

// A started sidecar process with our ends of its two pipes (both close on exec).
struct SpawnedSidecar {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts the program with the single argument "--stdio", standard input and
// output on pipes, standard error, environment and working directory inherited.
Result<SpawnedSidecar> spawn_sidecar(const std::filesystem::path& program);

// The sidecar thread's record. Destroying it kills the process with SIGKILL,
// reaps it and closes the standard-input pipe.
struct SidecarLink {
  SidecarLink(pid_t child, int stdin_fd, Receiver<std::string> answers)
      : child(child), stdin_fd(stdin_fd), answers(std::move(answers)) {}
  SidecarLink(SidecarLink&& other) noexcept;
  SidecarLink(const SidecarLink&) = delete;
  SidecarLink& operator=(const SidecarLink&) = delete;
  SidecarLink& operator=(SidecarLink&&) = delete;
  ~SidecarLink();

  pid_t child;  // -1 when there is no process to kill (tests)
  int stdin_fd;
  Receiver<std::string> answers;
  std::optional<std::string> last_gamedir;
  std::optional<std::pair<std::string, std::int32_t>> last_mint;
  // Tests shorten this; the client always waits MINT_ANSWER_WAIT.
  std::chrono::nanoseconds answer_wait = MINT_ANSWER_WAIT;
};

// A game directory the sidecar can be told safely: 1 to 32 of A-Z, a-z, 0-9 and "_".
bool is_valid_gamedir(std::string_view dir);
// Success for a valid game directory, else the refusal text that the
// sidecar thread logs and a ticket request is answered with.
Status check_gamedir(std::string_view dir);
// A mint field that cannot split the space-separated command: no white
// space and no control character.
bool is_plain_field(std::string_view field);

Status send_gamedir(SidecarLink& link, const std::string& dir);

// Checks an answer to "sb_connect" against the request's challenge and
// gives the ticket bytes or the failure text.
MintResult read_connect_answer(std::string_view payload, std::int32_t challenge);

// One mint: releases the previous one, writes the request, waits for the
// answer and checks it. Logs nothing and sends no reply.
MintResult mint(SidecarLink& link, const MintRequest& request);

void sidecar_thread(SidecarLink link, Receiver<SidecarRequest> requests);

}  // namespace quenmar
