#include "discord_ipc.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "log.hpp"
#include "posix_io.hpp"
#include "text.hpp"

namespace quenmar::discord_ipc {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<const char*, 4> DIR_VARIABLES = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
constexpr int MAX_PIPE_NUMBER = 9;

// The Discord desktop client and Vesktop, as packaged for Flatpak and Snap,
// each put the socket in a directory of their own below the runtime one.
constexpr std::array<std::string_view, 7> SUB_DIRECTORIES = {
    "",
    "app/com.discordapp.Discord/",
    "app/dev.vencord.Vesktop/",
    ".flatpak/com.discordapp.Discord/xdg-run/",
    ".flatpak/dev.vencord.Vesktop/xdg-run/",
    "snap.discord-canary/",
    "snap.discord/",
};

constexpr std::size_t HEADER_BYTES = 8;

std::vector<fs::path> candidate_dirs(const EnvLookup& env) {
  // Inside a Snap sandbox XDG_RUNTIME_DIR names the snap's own directory;
  // the desktop client's socket is one level up.
  bool in_snap = env("SNAP").has_value();
  std::vector<fs::path> dirs;
  for (const char* name : DIR_VARIABLES) {
    auto value = env(name);
    if (!value) continue;
    std::string dir = *value;
    // For example, /run/user/1000/snap.app becomes /run/user/1000. A value without a slash is kept
    // whole.
    if (in_snap && std::string_view(name) == "XDG_RUNTIME_DIR") {
      if (auto slash = dir.rfind('/'); slash != std::string::npos) dir.resize(slash);
    }
    std::error_code ec;
    // The error_code overload reports failure as false instead of throwing, so an unreadable
    // directory is skipped like a missing one.
    if (!fs::is_directory(dir, ec)) {
      log::debug(LOG_TARGET, "find_pipe: {} ({}) is not a directory", name, debug_str(dir));
      continue;
    }
    dirs.emplace_back(dir);
  }
  return dirs;
}

// Shifting fixes the byte order whatever the host's own is: 0x01020304 is appended as 04 03 02 01.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32_le(const char* p) {
  std::uint32_t v = 0;
  // Starts at the highest byte. The unsigned cast matters where char is signed: without it a byte
  // of 0x80 or more would sign-extend and set all the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Tries getrandom, then /dev/urandom, then std::random_device. getrandom may deliver fewer bytes
// than asked, hence the loop; the fallbacks fill the buffer again from its start.
void fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == len) return;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  if (urandom.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(len))) return;
  std::random_device rd;
  for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(rd());
}

// Sets the bound of a blocking connect or send: for a Unix socket it is the
// longest that connect waits for room in a listener's backlog, and the
// longest that a send waits for a peer to read, so that a peer that stops
// reading cannot hold a write for ever.
void set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Only a socket file of the player's own user is worth a connect: another
// user's file in a shared folder, and a stale file of any other kind, are
// passed over before a byte is sent. The link of a symbolic link is
// followed, as connect follows it.
Status check_socket_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("stat: " + os_error_text(errno));
  if (!S_ISSOCK(st.st_mode)) return err("not a socket");
  if (st.st_uid != ::getuid()) return err("the socket belongs to another user");
  return {};
}

// Unix sockets never report a connect in progress: with no room in the
// listener's backlog a non-blocking connect fails at once, a blocking one
// waits for as long as the send timeout allows. A listener that never
// accepts therefore costs at most the connect timeout.
Result<int> open_socket(const fs::path& path, std::chrono::milliseconds connect_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return err("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("socket: " + os_error_text(errno));
  set_send_timeout(fd, connect_timeout);
  auto deadline = Clock::now() + connect_timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int e = errno;
    // A signal cuts the wait short; the rest of the bound still applies.
    if (e == EINTR && Clock::now() < deadline) {
      set_send_timeout(fd, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      continue;
    }
    ::close(fd);
    if (e == EAGAIN || e == EINTR)
      return err(fmt::format("connect: the listener accepted nothing within {} ms", connect_timeout.count()));
    return err("connect: " + os_error_text(e));
  }
}

// Discord answers a handshake it refuses (an unknown application id, say)
// with a close frame whose payload carries a code and a message.
std::string refusal_text(const json& payload) {
  std::string code = "none";
  std::string message = "none";
  if (payload.is_object()) {
    if (auto it = payload.find("code"); it != payload.end()) code = to_wire(*it);
    if (auto it = payload.find("message"); it != payload.end())
      message = it->is_string() ? debug_str(it->get<std::string>()) : to_wire(*it);
  }
  return fmt::format("refused by a close frame: code {}, message {}", code, message);
}

}  // namespace

std::vector<fs::path> find_pipes(const EnvLookup& env) {
  std::vector<fs::path> found;
  for (const auto& dir : candidate_dirs(env)) {
    for (int n = 0; n <= MAX_PIPE_NUMBER; ++n) {
      for (std::string_view sub : SUB_DIRECTORIES) {
        fs::path candidate = dir / fmt::format("{}discord-ipc-{}", sub, n);
        std::error_code ec;
        if (fs::exists(candidate, ec)) found.push_back(std::move(candidate));
      }
    }
  }
  return found;
}

std::optional<fs::path> find_pipe(const EnvLookup& env) {
  auto found = find_pipes(env);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string encode_frame(std::uint32_t op, std::string_view payload) {
  std::string out;
  out.reserve(HEADER_BYTES + payload.size());
  put_u32_le(out, op);
  // The length counts the payload without the header: opcode 1 with "{}" gives 01 00 00 00, 02 00
  // 00 00 and the two bytes of text, ten in all.
  put_u32_le(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string to_wire(const json& payload) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string new_nonce() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // The high half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF below. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<Client> Client::connect(const std::string& app_id, const EnvLookup& env) {
  // Every candidate in turn until one completes the handshake: a stale
  // file, another user's socket or a Discord that hangs must not keep the
  // player's own Discord at a later place from being found.
  std::optional<std::string> failure;
  for (const auto& path : find_pipes(env)) {
    bool skipped = false;
    auto client = try_path(path, app_id, REPLY_TIMEOUT, CONNECT_TIMEOUT, skipped);
    if (client) return client;
    if (!skipped) failure = client.error();
  }
  if (failure) return err(*failure);
  log::warn(LOG_TARGET, "find_pipe: could not find pipe");
  return err("could not find pipe");
}

Result<Client> Client::connect_path(const fs::path& path, const std::string& app_id,
                                    std::chrono::milliseconds reply_timeout,
                                    std::chrono::milliseconds connect_timeout) {
  bool skipped = false;
  return try_path(path, app_id, reply_timeout, connect_timeout, skipped);
}

Result<Client> Client::try_path(const fs::path& path, const std::string& app_id,
                                std::chrono::milliseconds reply_timeout,
                                std::chrono::milliseconds connect_timeout, bool& skipped) {
  auto fail = [&](const std::string& text, bool passed_over) -> Result<Client> {
    log::debug(LOG_TARGET, "{}: {}", path.string(), text);
    skipped = passed_over;
    return err(text);
  };
  if (auto usable = check_socket_file(path); !usable) return fail(usable.error(), true);
  auto fd = open_socket(path, connect_timeout);
  if (!fd) return fail(fd.error(), false);
  if (!peer_is_same_user(*fd)) {
    close_fd(*fd);
    log::debug(LOG_TARGET, "{}: skipped, its listener is another user", path.string());
    skipped = true;
    return err("the socket belongs to another user");
  }
  auto client = greet(*fd, app_id, reply_timeout);
  if (!client) return fail(client.error(), false);
  return client;
}

Result<Client> Client::greet(int fd, const std::string& app_id, std::chrono::milliseconds reply_timeout) {
  set_send_timeout(fd, reply_timeout);
  Client client(fd, reply_timeout);
  if (auto st = client.write_frame(HANDSHAKE, json{{"client_id", app_id}, {"v", 1}}); !st)
    return err("handshake: " + st.error());
  auto reply = client.read_any_frame();
  if (!reply) return err("handshake: " + reply.error());
  if (reply->first == CLOSE) return err("handshake: " + refusal_text(reply->second));
  return client;
}

Client Client::adopt(int fd, std::chrono::milliseconds reply_timeout) {
  set_send_timeout(fd, reply_timeout);
  return Client(fd, reply_timeout);
}

Client::Client(Client&& o) noexcept : fd_(o.fd_), reply_timeout_(o.reply_timeout_) {
  // Leaves the source without a descriptor, so that its destructor does not close the one now
  // owned here.
  o.fd_ = -1;
}

Client& Client::operator=(Client&& o) noexcept {
  // Without this check, self-assignment would close the descriptor and then lose it.
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    reply_timeout_ = o.reply_timeout_;
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  close_fd(fd_);
}

Status Client::write_frame(std::uint32_t op, const json& payload) {
  if (fd_ < 0) return err("not connected");
  std::string frame = encode_frame(op, to_wire(payload));
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket is blocking, so EAGAIN here means that the send limit ran out. Part of the
      // frame may already have gone out.
      return err("timed out");
    } else {
      return err(os_error_text(errno));
    }
  }
  return {};
}

Status Client::read_exact(char* buf, std::size_t len, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    // Rounds up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return err(fmt::format("no reply within {} ms", reply_timeout_.count()));
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return err(os_error_text(errno));
    if (r == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::recv(fd_, buf + got, len - got, 0);
    if (n == 0) return err("connection closed");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<json> Client::read_frame() {
  auto frame = read_any_frame();
  if (!frame) return err(frame.error());
  return std::move(frame->second);
}

Result<std::pair<std::uint32_t, json>> Client::read_any_frame() {
  if (fd_ < 0) return err("not connected");
  auto deadline = Clock::now() + reply_timeout_;
  char header[HEADER_BYTES];
  if (auto st = read_exact(header, HEADER_BYTES, deadline); !st) return err(st.error());
  std::uint32_t len = get_u32_le(header + 4);
  if (len > MAX_REPLY_BYTES)
    return err(fmt::format("reply of {} bytes is over the limit of {} bytes", len, MAX_REPLY_BYTES));
  std::string payload(len, '\0');
  if (auto st = read_exact(payload.data(), len, deadline); !st) return err(st.error());
  if (!is_valid_utf8(payload)) return err("reply is not UTF-8");
  try {
    return std::pair<std::uint32_t, json>{get_u32_le(header), json::parse(payload)};
  } catch (const json::exception& e) {
    return err(fmt::format("reply is not JSON: {}", e.what()));
  }
}

void Client::close() {
  // The close frame has to go out before the shutdown, which ends sending.
  if (fd_ < 0) return;
  (void)write_frame(CLOSE, json::object());
  ::shutdown(fd_, SHUT_RDWR);
  close_fd(fd_);
}

}  // namespace quenmar::discord_ipc
