#include "sbrk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log.hpp"
#include "posix_io.hpp"
#include "text.hpp"

extern char** environ;

namespace quenmar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONNECT_ANSWER_HEAD = "sb_connect\n";
// The head is 11 bytes long, so the challenge follows it directly at 11 to 14. Bytes 15 to 22 are
// not examined; the ticket length fills 23 to 26 and the ticket starts at 27.
constexpr std::size_t CHALLENGE_OFFSET = 11;
constexpr std::size_t TICKET_LENGTH_OFFSET = 23;
constexpr std::size_t TICKET_OFFSET = 27;

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The caller must make sure that four bytes exist from the given offset. Going through unsigned
// char stops a byte such as 0xFF from sign-extending over the higher bits; 2C 01 00 00 reads as 44
// + 256 = 300.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

}  // namespace

std::optional<fs::path> find_broker() {
  if (auto configured = env_var("MAVO_STEAM_BROKER")) {
    fs::path path(*configured);
    if (names_regular_file(path)) return path;
    return std::nullopt;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path beside = exe.parent_path() / "steam-broker";
  if (names_regular_file(beside)) return beside;
  return std::nullopt;
}

Status write_frame(int fd, std::string_view payload) {
  if (payload.size() > MAX_PAYLOAD) return err("payload too large");
  std::string frame;
  frame.reserve(FRAME_HEADER_BYTES + payload.size());
  frame.append(FRAME_MAGIC);
  // The size check above keeps the length within two bytes: 300 is sent as 2C 01 and the maximum
  // 4096 as 00 10.
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.append(payload);
  return write_all(fd, frame);
}

FrameParser::Step FrameParser::next() {
  if (buffer_.size() < FRAME_HEADER_BYTES) return {};
  if (std::string_view(buffer_).substr(0, 4) != FRAME_MAGIC)
    return {Step::Kind::Error, "invalid frame magic"};
  std::size_t n = static_cast<unsigned char>(buffer_[4]) | static_cast<unsigned char>(buffer_[5]) << 8;
  // Tested before the wait for the payload, so a length such as 5000 fails at once rather than
  // after 5000 more bytes have been buffered.
  if (n > MAX_PAYLOAD) return {Step::Kind::Error, "frame too large"};
  if (buffer_.size() < FRAME_HEADER_BYTES + n) return {};
  Step step{Step::Kind::Frame, buffer_.substr(FRAME_HEADER_BYTES, n)};
  buffer_.erase(0, FRAME_HEADER_BYTES + n);
  return step;
}

AnswerSender::~AnswerSender() {
  if (!core_) return;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->sender_alive = false;
  }
  core_->arrived.notify_all();
}

AnswerSender::Offer AnswerSender::offer(std::string payload, std::chrono::steady_clock::time_point now) {
  auto& q = *core_;
  std::unique_lock<std::mutex> lock(q.mu);
  // The mint that waits takes answers until its own deadline, so the wait for
  // room is never longer than that.
  q.room.wait_for(lock, MINT_ANSWER_WAIT,
                  [&] { return !q.receiver_alive || !q.mint_waits || q.queue.size() < ANSWER_QUEUE_LIMIT; });
  if (!q.receiver_alive) return Offer::Closed;
  if (q.mint_waits && q.queue.size() < ANSWER_QUEUE_LIMIT) {
    q.queue.push_back(std::move(payload));
    lock.unlock();
    q.arrived.notify_one();
    return Offer::Queued;
  }
  bool first = !q.last_drop || now - *q.last_drop >= DROP_BURST_GAP;
  q.last_drop = now;
  return first ? Offer::DroppedFirstOfBurst : Offer::Dropped;
}

AnswerReceiver::~AnswerReceiver() {
  if (!core_) return;
  std::deque<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);
  }
  core_->room.notify_all();
}

void AnswerReceiver::begin_wait() {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->queue.clear();
  core_->mint_waits = true;
}

Received<std::string> AnswerReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  auto& q = *core_;
  std::unique_lock<std::mutex> lock(q.mu);
  q.arrived.wait_until(lock, deadline, [&] { return !q.queue.empty() || !q.sender_alive; });
  if (q.queue.empty()) return {q.sender_alive ? RecvStatus::Timeout : RecvStatus::Disconnected, std::nullopt};
  Received<std::string> r{RecvStatus::Message, std::move(q.queue.front())};
  q.queue.pop_front();
  lock.unlock();
  q.room.notify_one();
  return r;
}

void AnswerReceiver::end_wait() {
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->mint_waits = false;
    core_->queue.clear();
  }
  core_->room.notify_all();
}

std::pair<AnswerSender, AnswerReceiver> answer_channel() {
  auto core = std::make_shared<detail::AnswerQueue>();
  return {AnswerSender(core), AnswerReceiver(core)};
}

void frame_reader_thread(int stdout_fd, AnswerSender answers) {
  FrameParser parser;
  char chunk[MAX_PAYLOAD];
  for (bool reading = true; reading;) {
    ssize_t got = ::read(stdout_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    parser.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    for (;;) {
      auto step = parser.next();
      if (step.kind == FrameParser::Step::Kind::NeedMore) break;
      if (step.kind == FrameParser::Step::Kind::Error) {
        log::error(log::SBRK, "steam-broker frame error: {}", step.payload);
        reading = false;
        break;
      }
      auto offered = answers.offer(std::move(step.payload), std::chrono::steady_clock::now());
      if (offered == AnswerSender::Offer::DroppedFirstOfBurst)
        log::warn(log::STEAM, "steam broker: dropping sidecar frames that no mint waits for");
      if (offered == AnswerSender::Offer::Closed) {
        reading = false;
        break;
      }
    }
  }
  close_fd(stdout_fd);
}

namespace {

// The client ignores SIGPIPE and SIGXFSZ, and ignored signals survive exec;
// the sidecar gets the default dispositions and an empty signal mask back.
void init_spawn_attr(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, write_signals;
  sigemptyset(&none);
  sigemptyset(&write_signals);
  add_write_signals(write_signals);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &write_signals);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Result<SpawnedSidecar> spawn_sidecar(const fs::path& program) {
  auto failed = [&](int e) {
    return err(fmt::format("spawn {} failed: {}", program.string(), os_error_text(e)));
  };
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return failed(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  keep_only_standard_streams(actions);
  posix_spawnattr_t attr;
  init_spawn_attr(attr);
  std::string path = program.string();
  char arg_stdio[] = "--stdio";
  char* argv[] = {path.data(), arg_stdio, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed(rc);
  }
  return SpawnedSidecar{pid, in[1], out[0]};
}

// Leaves -1 in the source, so destroying the moved-from link does not kill the process or close
// the pipe that the new link now owns.
SidecarLink::SidecarLink(SidecarLink&& other) noexcept
    : child(std::exchange(other.child, -1)),
      stdin_fd(std::exchange(other.stdin_fd, -1)),
      answers(std::move(other.answers)),
      last_gamedir(std::move(other.last_gamedir)),
      last_mint(std::move(other.last_mint)),
      answer_wait(other.answer_wait) {}

SidecarLink::~SidecarLink() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (child > 0) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(stdin_fd);
}

bool is_valid_gamedir(std::string_view dir) {
  if (dir.size() > MAX_GAMEDIR_BYTES || !is_valid_utf8(dir)) return false;
  for (std::size_t i = 0; i < dir.size();)
    if (is_control(next_code_point(dir, i))) return false;
  return true;
}

Status check_gamedir(std::string_view dir) {
  // The directory is the rest of a one-line command: spaces in it split
  // nothing, but a line end or a longer text would not be that command.
  if (!is_valid_gamedir(dir))
    return err(fmt::format("refused: a game directory is text of at most {} bytes without control characters",
                           MAX_GAMEDIR_BYTES));
  return {};
}

bool is_plain_field(std::string_view field) {
  for (std::size_t i = 0; i < field.size();) {
    char32_t cp = next_code_point(field, i);
    if (is_control(cp) || is_white_space(cp)) return false;
  }
  return true;
}

Status send_gamedir(SidecarLink& link, const std::string& dir) {
  if (link.last_gamedir == dir) return {};
  if (auto valid = check_gamedir(dir); !valid) return valid;
  auto written = write_frame(link.stdin_fd, "sb_gamedir " + dir);
  if (!written) return written;
  link.last_gamedir = dir;
  return {};
}

bool answers_challenge(std::string_view payload, std::int32_t challenge) {
  return payload.size() >= CHALLENGE_OFFSET + 4 && payload.starts_with(CONNECT_ANSWER_HEAD) &&
         le32(payload, CHALLENGE_OFFSET) == static_cast<std::uint32_t>(challenge);
}

MintResult read_connect_answer(std::string_view payload, std::int32_t challenge) {
  if (payload.size() < CONNECT_ANSWER_HEAD.size() ||
      payload.substr(0, CONNECT_ANSWER_HEAD.size()) != CONNECT_ANSWER_HEAD)
    return err("not an sb_connect response");
  // Keeps both le32 reads below in range and the later subtraction from wrapping.
  if (payload.size() < TICKET_OFFSET) return err("truncated sb_connect response");
  if (le32(payload, CHALLENGE_OFFSET) != static_cast<std::uint32_t>(challenge))
    return err("challenge mismatch");
  std::uint64_t n = le32(payload, TICKET_LENGTH_OFFSET);
  // With a payload of 127 bytes, 100 remain for the ticket: a length of 101 is refused, and a
  // length of 90 leaves the last 10 bytes unused.
  if (payload.size() - TICKET_OFFSET < n) return err("truncated ticket");
  if (n == 0) return err("empty ticket");
  return std::string(payload.substr(TICKET_OFFSET, n));
}

namespace {

MintResult write_and_await(SidecarLink& link, const MintRequest& request) {
  auto payload = fmt::format("sb_connect {} {} {} {}", request.server, request.steamid,
                             request.secure ? "1" : "0", request.challenge);
  auto written = write_frame(link.stdin_fd, payload);
  if (!written) return err(written.error());
  auto deadline = std::chrono::steady_clock::now() + link.answer_wait;
  for (;;) {
    auto answer = link.answers.recv_until(deadline);
    if (answer.status == RecvStatus::Timeout) return err("the broker did not answer");
    if (answer.status == RecvStatus::Disconnected) return err("the broker exited");
    if (answers_challenge(*answer.value, request.challenge))
      return read_connect_answer(*answer.value, request.challenge);
    log::debug(log::STEAM,
               "steam broker: dropped a sidecar frame of {} bytes that does not answer the mint for {}",
               answer.value->size(), request.server);
  }
}

}  // namespace

MintResult mint(SidecarLink& link, const MintRequest& request) {
  // Both values go unquoted into a space-separated command.
  if (!is_plain_field(request.server))
    return err("refused: the server address holds white space or a control character");
  if (!is_plain_field(request.steamid))
    return err("refused: the Steam id holds white space or a control character");
  if (link.last_mint) {
    auto [server, challenge] = std::move(*link.last_mint);
    link.last_mint.reset();
    (void)write_frame(link.stdin_fd, fmt::format("sb_disconnect {} {}", server, challenge));
  }
  // An answer that came after its own mint stopped waiting must never serve
  // this one, so nothing that arrived before the request is written counts.
  link.answers.begin_wait();
  auto ticket = write_and_await(link, request);
  link.answers.end_wait();
  if (ticket) link.last_mint = std::make_pair(request.server, request.challenge);
  return ticket;
}

namespace {

void serve_mint(SidecarLink& link, MintRequest& request) {
  auto result = mint(link, request);
  if (result)
    log::info(log::STEAM, "steam broker: minted {} bytes for {}", result->size(), request.server);
  else
    log::warn(log::STEAM, "steam broker: mint for {} failed: {}", request.server, result.error());
  request.reply.send(std::move(result));
}

}  // namespace

void sidecar_thread(SidecarLink link, Receiver<SidecarRequest> requests) {
  if (auto s = send_gamedir(link, "ferro"); !s)
    log::warn(log::STEAM, "steam broker: initial gamedir failed: {}", s.error());
  for (;;) {
    auto next = requests.recv();
    if (!next.ok()) break;
    if (auto* m = std::get_if<MintRequest>(&*next.value)) {
      serve_mint(link, *m);
    } else {
      auto& dir = std::get<SetGameDirRequest>(*next.value).dir;
      if (auto s = send_gamedir(link, dir); !s)
        log::warn(log::STEAM, "steam broker: gamedir {} failed: {}", dir, s.error());
    }
  }
  // The block below destroys the request receiver before the link's destructor kills the helper
  // and waits for it.
  log::info(log::STEAM, "steam broker: sidecar thread ending");
  { auto drop = std::move(requests); }
}

}  // namespace quenmar
