/*
 * Decides by a non-blocking flock whether this launch serves or hands over. The winner gets a
 * Server that owns the lock and the listener; the loser connects, sends one encoded message,
 * closes its sending side and waits briefly for an answer. On the serving side GLib callbacks
 * drive each Connection: accept_pending creates it, read_from fills its buffer until the stream
 * ends, and finish or the timeout frees it through drop. Connections are accepted only after start
 * is called; launches that come earlier wait in the listen queue.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "log.hpp"
#include "posix_io.hpp"
#include "shell/private_dir.hpp"

namespace quenmar::shell {

namespace {

constexpr const char* LOCK_NAME = "instance.lock";
constexpr const char* SOCKET_NAME = "instance.sock";

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::string os_error(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating null must fit as well: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) return err("the socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE,
    // which would end the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to the running client. It may have taken the lock a moment ago
// and not be listening yet, so a refused or missing socket is tried again
// for a short while.
Result<Fd> connect_running(const sockaddr_un& addr) {
  auto deadline = std::chrono::steady_clock::now() + LISTEN_WAIT;
  for (;;) {
    // POSIX leaves a socket's state unspecified after a failed connect, so each try opens a new
    // one.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(os_error("cannot create a socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if ((errno != ECONNREFUSED && errno != ENOENT) || std::chrono::steady_clock::now() >= deadline)
      return err(os_error("the running client cannot be reached"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits for the running client's confirmation; its absence changes nothing,
// because the message has been delivered in full by then.
void wait_for_ack(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Zero is a timeout and a negative value an error; both count as no confirmation.
  if (::poll(&p, 1, static_cast<int>(ACK_WAIT.count())) <= 0) return;
  char buf[8];
  while (::recv(fd, buf, sizeof(buf), 0) < 0 && errno == EINTR) {
  }
}

InstanceClaim unavailable(std::string reason) {
  InstanceClaim claim;
  claim.kind = InstanceClaim::Kind::Unavailable;
  claim.reason = std::move(reason);
  return claim;
}

// Closing the sending side after the write gives the server the end of stream that read_from takes
// as a complete message; the receiving side stays open for the confirmation.
InstanceClaim hand_over(const sockaddr_un& addr, const InstanceMessage& message) {
  auto fd = connect_running(addr);
  if (!fd) return unavailable(fd.error());
  // Checked before the first byte is sent, so the arguments do not reach another user's process.
  if (!peer_is_same_user(fd->get())) return unavailable("the socket is held by another user");
  if (!write_all(fd->get(), encode_instance_message(message)))
    return unavailable(os_error("handing over failed"));
  ::shutdown(fd->get(), SHUT_WR);
  wait_for_ack(fd->get());
  InstanceClaim claim;
  claim.kind = InstanceClaim::Kind::HandedOver;
  return claim;
}

// One accepted connection, read without blocking until its sender closes it.
struct Connection {
  class Server* server = nullptr;
  Fd fd;
  std::string buffer;
  // Zero in either source field means nothing is registered; drop removes the others.
  guint read_source = 0;
  guint timeout_source = 0;
};

class Server final : public InstanceServer {
 public:
  Server(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
  ~Server() override {
    // Set first, because drop calls start_accepting, which would otherwise register a new watch on
    // an object being destroyed.
    closing_ = true;
    stop_accepting();
    while (!connections_.empty()) drop(connections_.front());
  }

  void start(std::function<void(InstanceMessage)> on_message) override {
    on_message_ = std::move(on_message);
    start_accepting();
  }

 private:
  static gboolean accept_cb(gint, GIOCondition, gpointer data) {
    static_cast<Server*>(data)->accept_pending();
    return G_SOURCE_CONTINUE;
  }

  static gboolean read_cb(gint, GIOCondition, gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    return conn->server->read_from(conn) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static gboolean timeout_cb(gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    log::warn(log::LIB, "second instance: a launch did not finish sending its arguments; dropped");
    // The return value removes this source, so drop must not remove it as well.
    conn->timeout_source = 0;
    conn->server->drop(conn);
    return G_SOURCE_REMOVE;
  }

  void start_accepting() {
    // drop calls this after every connection, so it does nothing while a watch is already in
    // place.
    if (!accept_source_ && !closing_)
      accept_source_ = g_unix_fd_add(listener_.get(), G_IO_IN, accept_cb, this);
  }

  void stop_accepting() {
    if (accept_source_) g_source_remove(accept_source_);
    accept_source_ = 0;
  }

  // At most MAX_PENDING_CONNECTIONS are read at once. Further launches are
  // not refused, which would lose their arguments while they end as if
  // handed over: they wait in the socket's queue, and the launches beyond
  // that in their connect, until a connection is done.
  void accept_pending() {
    for (;;) {
      // Tested before accept4, so a launch over the limit stays in the queue. The watch has to go
      // too: the listener would stay readable and call back without pause.
      if (connections_.size() >= MAX_PENDING_CONNECTIONS) {
        stop_accepting();
        return;
      }
      Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      // An empty queue ends here as well, since the listener is non-blocking.
      if (!fd) return;
      if (!peer_is_same_user(fd.get())) {
        log::warn(log::LIB, "second instance: refused a connection from another user");
        continue;
      }
      // Owned through connections_ and freed in drop. Both sources hold this raw pointer, so
      // neither may outlive it.
      auto* conn = new Connection{this, std::move(fd), {}, 0, 0};
      conn->read_source = g_unix_fd_add(
          conn->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), read_cb, conn);
      conn->timeout_source = g_timeout_add_seconds(CONNECTION_TIMEOUT_SECS, timeout_cb, conn);
      connections_.push_back(conn);
    }
  }

  // False once the connection is finished and freed.
  bool read_from(Connection* conn) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(conn->fd.get(), buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return finish(conn, false);
      if (n == 0) return finish(conn, true);
      conn->buffer.append(buf, static_cast<std::size_t>(n));
      // Tested after each append, so the buffer passes the limit by at most one read of 16384
      // bytes.
      if (conn->buffer.size() > MAX_INSTANCE_MESSAGE_BYTES) {
        log::warn(log::LIB, "second instance: the arguments are too large; dropped");
        return finish(conn, false);
      }
    }
  }

  bool finish(Connection* conn, bool complete) {
    std::optional<InstanceMessage> message;
    if (complete) {
      auto decoded = decode_instance_message(conn->buffer);
      if (decoded) {
        // Sent before the handler runs, so the other launch does not wait for the handler's work.
        // A failed send is ignored and the message still goes through.
        write_all(conn->fd.get(), INSTANCE_ACK);
        message = std::move(*decoded);
      } else {
        log::warn(log::LIB, "second instance: malformed message dropped: {}", decoded.error());
      }
    }
    conn->read_source = 0;  // the caller removes the read source by its return value
    drop(conn);
    // Runs last: the connection is already freed and its place open again, and message holds its
    // own data.
    if (message && on_message_) on_message_(std::move(*message));
    return false;
  }

  void drop(Connection* conn) {
    if (conn->read_source) g_source_remove(conn->read_source);
    if (conn->timeout_source) g_source_remove(conn->timeout_source);
    std::erase(connections_, conn);
    delete conn;
    start_accepting();
  }

  // Closing this descriptor gives up the lock. Members are destroyed in reverse order, so the
  // listener closes before the next launch can take the lock.
  Fd lock_;
  Fd listener_;
  guint accept_source_ = 0;
  bool closing_ = false;
  std::vector<Connection*> connections_;
  std::function<void(InstanceMessage)> on_message_;
};

Result<Fd> listen_on(const std::filesystem::path& path, const sockaddr_un& addr) {
  // The lock is ours, so a socket file left here belongs to a client that
  // ended without removing it.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(os_error("cannot create a socket"));
  // Before bind a waiting launch gets ENOENT, and between bind and listen ECONNREFUSED;
  // connect_running retries on both.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return err(os_error("cannot bind the instance socket"));
  // This queue holds launches that arrive before start or while the connection limit is reached.
  if (::listen(fd.get(), 16) != 0) return err(os_error("cannot listen on the instance socket"));
  return fd;
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& dir, const InstanceMessage& message) {
  if (auto ok = make_private_dir(dir); !ok) return unavailable(ok.error());
  auto socket_path = dir / SOCKET_NAME;
  auto addr = socket_address(socket_path);
  if (!addr) return unavailable(addr.error());

  // O_CLOEXEC keeps programs the client starts from inheriting the descriptor and holding the lock
  // after it ends. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  Fd lock(::open((dir / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unavailable(os_error("cannot open the instance lock"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds the lock; other errors say nothing about a
    // running client, so no handover is tried.
    if (errno != EWOULDBLOCK) return unavailable(os_error("cannot take the instance lock"));
    return hand_over(*addr, message);
  }

  auto listener = listen_on(socket_path, *addr);
  // Returning here closes the lock as well, so a later launch can try to become the running
  // client.
  if (!listener) return unavailable(listener.error());
  InstanceClaim claim;
  claim.kind = InstanceClaim::Kind::Primary;
  claim.server = std::make_unique<Server>(std::move(lock), std::move(*listener));
  return claim;
}

}  // namespace quenmar::shell
