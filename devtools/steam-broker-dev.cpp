// steam-broker-dev: a stand-in Steam sidecar for development and tests.
//
// It speaks the sidecar protocol on standard input and output ("SBRK",
// 16-bit little-endian length, payload) and answers every "sb_connect" with
// a well-formed answer carrying the placeholder ticket "DEVTICKET-<server>".
// It talks to no Steam client. It is written apart from the client's own
// frame code on purpose, so that tests run the client against a second,
// independent reading of the protocol.
//
// Environment:
//   SBRK_DEV_RECORD    append every received payload, one per line, to this file
//   SBRK_DEV_MODE      how to answer "sb_connect":
//                        normal (default)  the answer frame
//                        late              the answer frame after SBRK_DEV_DELAY_MS (default 6000)
//                        garbage           a frame that is not an sb_connect answer
//                        badheader         a frame header with a wrong magic
//                        exit              exit without answering
//                        exit_midframe     write the answer frame's header and half
//                                          of its payload, then exit
//                        silent            no answer at all
//                        late_one          the answer to the SBRK_DEV_LATE_INDEX-th
//                                          (default 1) "sb_connect" is held back and
//                                          written when the next one arrives, before
//                                          that one's answer, or after it when
//                                          SBRK_DEV_LATE_ORDER is "after"
//                        flood             the answer frame; from the first
//                                          "sb_connect" on, also unsolicited frames of
//                                          4096 bytes without a pause, for
//                                          SBRK_DEV_FLOOD_MS (default 3000) and at most
//                                          SBRK_DEV_FLOOD_FRAMES (default 200000)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MAX_PAYLOAD = 4096;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string make_frame(std::string_view payload) {
  std::string frame = "SBRK";
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  frame.append(payload);
  return frame;
}

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

// In flood mode one thread writes every frame, answers ahead of the flood, so
// that a flood can never hold an answer back behind a full pipe for long.
struct Flood {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> answers;
  bool started = false;
  std::thread thread;

  void run() {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(env_number("SBRK_DEV_FLOOD_MS", 3000));
    long left = env_number("SBRK_DEV_FLOOD_FRAMES", 200000);
    std::string junk = make_frame(std::string(MAX_PAYLOAD, 'F'));
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      bool flooding = left > 0 && std::chrono::steady_clock::now() < deadline;
      if (!flooding) cv.wait(lock, [&] { return !answers.empty(); });
      std::deque<std::string> due;
      due.swap(answers);
      lock.unlock();
      for (auto& frame : due)
        if (!write_all(STDOUT_FILENO, frame)) return;
      if (flooding) {
        if (!write_all(STDOUT_FILENO, junk)) return;
        --left;
      }
    }
  }

  void post(std::string frame) {
    {
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(std::move(frame));
      if (!started) {
        started = true;
        thread = std::thread([this] { run(); });
        thread.detach();
      }
    }
    cv.notify_one();
  }
};

Flood* flood() {
  static Flood* f = new Flood;  // its thread may run until the process exits
  return f;
}

bool send_frame(std::string_view payload) {
  const char* mode = std::getenv("SBRK_DEV_MODE");
  if (mode && std::strcmp(mode, "flood") == 0) {
    flood()->post(make_frame(payload));
    return true;
  }
  return write_all(STDOUT_FILENO, make_frame(payload));
}

void record(std::string_view payload) {
  const char* path = std::getenv("SBRK_DEV_RECORD");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line(payload);
  line.push_back('\n');
  write_all(fd, line);  // one write, so lines from several runs never interleave
  ::close(fd);
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    fields.emplace_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// "sb_connect\n", challenge, eight free bytes, ticket length, ticket.
std::string connect_answer(const std::string& server, std::int32_t challenge) {
  std::string ticket = "DEVTICKET-" + server;
  std::string answer = "sb_connect\n";
  put_le32(answer, static_cast<std::uint32_t>(challenge));
  answer.append(8, '\0');
  put_le32(answer, static_cast<std::uint32_t>(ticket.size()));
  answer.append(ticket);
  return answer;
}

void answer_connect(const std::vector<std::string>& fields) {
  if (fields.size() != 5) {
    std::fprintf(stderr, "steam-broker-dev: malformed sb_connect (%zu fields)\n", fields.size());
    return;
  }
  auto challenge = static_cast<std::int32_t>(std::strtol(fields[4].c_str(), nullptr, 10));
  std::string mode = std::getenv("SBRK_DEV_MODE") ? std::getenv("SBRK_DEV_MODE") : "normal";
  if (mode == "silent") return;
  if (mode == "exit") std::exit(0);
  if (mode == "exit_midframe") {
    std::string answer = connect_answer(fields[1], challenge);
    std::string frame = "SBRK";
    frame.push_back(static_cast<char>(answer.size() & 0xFF));
    frame.push_back(static_cast<char>((answer.size() >> 8) & 0xFF));
    frame.append(answer, 0, answer.size() / 2);
    write_all(STDOUT_FILENO, frame);
    std::exit(0);
  }
  if (mode == "garbage") {
    send_frame("this is not a ticket");
    return;
  }
  if (mode == "badheader") {
    write_all(STDOUT_FILENO, std::string_view("SBRX\x05\x00hello", 11));
    return;
  }
  if (mode == "late_one") {
    static long seen = 0;
    static std::optional<std::string> held;
    std::string own = connect_answer(fields[1], challenge);
    if (++seen == env_number("SBRK_DEV_LATE_INDEX", 1)) {
      held = own;
      return;
    }
    const char* order = std::getenv("SBRK_DEV_LATE_ORDER");
    bool after = order && std::strcmp(order, "after") == 0;
    if (held && !after) send_frame(*held);
    send_frame(own);
    if (held && after) send_frame(*held);
    held.reset();
    return;
  }
  if (mode == "late") {
    const char* delay = std::getenv("SBRK_DEV_DELAY_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atoi(delay) : 6000));
  }
  send_frame(connect_answer(fields[1], challenge));
}

void handle(std::string_view payload) {
  record(payload);
  auto fields = split_spaces(payload);
  if (fields[0] == "sb_connect") answer_connect(fields);
  // "sb_gamedir" and "sb_disconnect" get no answer.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--stdio") != 0) {
    std::fprintf(stderr, "usage: %s --stdio\n", argv[0]);
    return 2;
  }
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
    while (buffer.size() >= 6) {
      if (buffer.compare(0, 4, "SBRK") != 0) {
        std::fprintf(stderr, "steam-broker-dev: bad frame magic\n");
        return 1;
      }
      std::size_t n = static_cast<unsigned char>(buffer[4]) | static_cast<unsigned char>(buffer[5]) << 8;
      if (n > MAX_PAYLOAD) {
        std::fprintf(stderr, "steam-broker-dev: frame too large\n");
        return 1;
      }
      if (buffer.size() < 6 + n) break;
      std::string payload = buffer.substr(6, n);
      buffer.erase(0, 6 + n);
      handle(payload);
    }
  }
}
