// The Steam sidecar: finding it, the SBRK frames on its standard input and
// output, and the sidecar thread that serves game-directory and mint requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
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

// At most this many answers wait for the sidecar thread.
inline constexpr std::size_t ANSWER_QUEUE_LIMIT = 16;
// Frames dropped less than this apart make one burst, which is logged once.
inline constexpr std::chrono::seconds DROP_BURST_GAP{1};
// "sb_gamedir " and the directory fill at most one payload.
inline constexpr std::size_t MAX_GAMEDIR_BYTES = MAX_PAYLOAD - std::string_view("sb_gamedir ").size();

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

namespace detail {

struct AnswerQueue {
  std::mutex mu;
  std::condition_variable arrived;  // the mint waits on it
  std::condition_variable room;     // the frame reader waits on it
  std::deque<std::string> queue;
  bool mint_waits = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::optional<std::chrono::steady_clock::time_point> last_drop;
};

}  // namespace detail

// The answer channel from the frame reader to the sidecar thread. The
// sidecar answers only "sb_connect", so a frame is kept only while a mint
// waits, and at most ANSWER_QUEUE_LIMIT of them: a sidecar that writes
// frames nobody asked for can neither grow the client's memory nor have its
// frames taken for the answer to a later request.
class AnswerSender {
 public:
  enum class Offer { Queued, Dropped, DroppedFirstOfBurst, Closed };

  explicit AnswerSender(std::shared_ptr<detail::AnswerQueue> core) : core_(std::move(core)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&&) = delete;
  ~AnswerSender();

  // Queues the payload while a mint waits, else drops it; `now` tells a new
  // burst of drops from the one going on. While a mint waits on a full
  // queue, it waits for room (the mint takes answers until its deadline)
  // rather than lose the answer. Closed once the sidecar thread is gone.
  Offer offer(std::string payload, std::chrono::steady_clock::time_point now);

 private:
  std::shared_ptr<detail::AnswerQueue> core_;
};

class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueue> core) : core_(std::move(core)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) = delete;
  ~AnswerReceiver();

  // Drops every answer waiting and admits the ones that arrive from now on.
  void begin_wait();
  // Waits until the deadline on the monotonic clock; Disconnected once the
  // frame reader has ended and nothing is queued.
  Received<std::string> recv_until(std::chrono::steady_clock::time_point deadline);
  // Drops what is still queued and admits nothing more.
  void end_wait();

 private:
  std::shared_ptr<detail::AnswerQueue> core_;
};

std::pair<AnswerSender, AnswerReceiver> answer_channel();

// Reads frames from the sidecar's standard output and offers each payload
// on the answer channel. Owns the descriptor and closes it when it ends.
void frame_reader_thread(int stdout_fd, AnswerSender answers);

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
  SidecarLink(pid_t child, int stdin_fd, AnswerReceiver answers)
      : child(child), stdin_fd(stdin_fd), answers(std::move(answers)) {}
  SidecarLink(SidecarLink&& other) noexcept;
  SidecarLink(const SidecarLink&) = delete;
  SidecarLink& operator=(const SidecarLink&) = delete;
  SidecarLink& operator=(SidecarLink&&) = delete;
  ~SidecarLink();

  pid_t child;  // -1 when there is no process to kill (tests)
  int stdin_fd;
  AnswerReceiver answers;
  std::optional<std::string> last_gamedir;
  std::optional<std::pair<std::string, std::int32_t>> last_mint;
  // Tests shorten this; the client always waits MINT_ANSWER_WAIT.
  std::chrono::nanoseconds answer_wait = MINT_ANSWER_WAIT;
};

// A game directory that fits one line of a frame: UTF-8 text of at most
// MAX_GAMEDIR_BYTES bytes without control characters; empty is allowed.
bool is_valid_gamedir(std::string_view dir);
// Success for a valid game directory, else the refusal text that the
// sidecar thread logs and a ticket request is answered with.
Status check_gamedir(std::string_view dir);
// A mint field that cannot split the space-separated command: no white
// space and no control character.
bool is_plain_field(std::string_view field);

Status send_gamedir(SidecarLink& link, const std::string& dir);

// True when the payload starts with "sb_connect" and a line feed and
// carries the challenge: the only frame that can answer a mint with it.
bool answers_challenge(std::string_view payload, std::int32_t challenge);

// Checks an answer to "sb_connect" against the request's challenge and
// gives the ticket bytes or the failure text.
MintResult read_connect_answer(std::string_view payload, std::int32_t challenge);

// One mint: releases the previous one, drops every answer already waiting,
// writes the request and waits until its deadline for a frame that answers
// its challenge, dropping (with a debug record) every other frame; then
// checks that answer. Sends no reply.
MintResult mint(SidecarLink& link, const MintRequest& request);

void sidecar_thread(SidecarLink link, Receiver<SidecarRequest> requests);

}  // namespace quenmar
