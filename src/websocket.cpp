#include "websocket.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "text.hpp"

namespace quenmar {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// A peer that vanished without a word is noticed by the kernel: probes start
// after 45 s of silence and three unanswered ones, 15 s apart, end the
// connection; unacknowledged sends give up after 90 s.
constexpr int KEEPALIVE_IDLE_S = 45;
constexpr int KEEPALIVE_INTERVAL_S = 15;
constexpr int KEEPALIVE_PROBES = 3;
// Equals 45 + 3 * 15 = 90 s. On Linux this timeout, when set, takes precedence over the probe
// count in ending an idle connection, so the four values need changing together.
constexpr unsigned USER_TIMEOUT_MS = 90'000;

// "60 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Tuning is best effort: a refused option does not fail the connection. Turning off Nagle's
// algorithm lets small messages go out without waiting for earlier ones to be acknowledged.
void tune_socket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof KEEPALIVE_IDLE_S);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof KEEPALIVE_INTERVAL_S);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof KEEPALIVE_PROBES);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &USER_TIMEOUT_MS, sizeof USER_TIMEOUT_MS);
}

// Runs the I/O context until its work is done or the deadline passes. At
// the deadline `abort` closes the socket, which ends the pending operations
// at once with an error, and they are run to their end. False when the
// deadline came first.
template <class Abort>
bool run_until(net::io_context& ioc, Clock::time_point deadline, Abort abort) {
  ioc.restart();
  ioc.run_until(deadline);
  bool in_time = ioc.stopped();
  if (!in_time) {
    abort();
    ioc.run();
  }
  ioc.restart();
  return in_time;
}

// The system's resolver cannot be interrupted and may wait far beyond the
// deadline for a name server, so a host name is looked up on a thread of its
// own that is left behind when the deadline passes; it ends when the
// resolver gives up. An address literal needs no look-up.
Result<std::vector<tcp::endpoint>> resolve(const WsUrl& url, Clock::time_point deadline) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host = url.host, port = std::to_string(url.port)] {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->ec = ec;
    for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
    lookup->done = true;
    lookup->done_cv.notify_all();
  };
  if (is_ip_literal(url.host)) {
    run();
  } else {
    try {
      std::thread(run).detach();
    } catch (const std::system_error& e) {
      return err(fmt::format("could not resolve {}: {}", url.host, e.what()));
    }
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; }))
    return err(fmt::format("could not resolve {}: timed out", url.host));
  if (lookup->ec) return err(fmt::format("could not resolve {}: {}", url.host, lookup->ec.message()));
  return std::move(lookup->endpoints);
}

Result<tcp::socket> connect_tcp(net::io_context& ioc, const WsUrl& url, Clock::time_point deadline) {
  auto endpoints = resolve(url, deadline);
  if (!endpoints) return err(endpoints.error());
  tcp::socket socket(ioc);
  std::string last = "no address found";
  for (const auto& endpoint : *endpoints) {
    beast::error_code ec;
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      socket.async_connect(endpoint, [&ec](beast::error_code e) { ec = e; });
      if (!run_until(ioc, deadline, [&] { socket.close(ec); }))
        return err(fmt::format("could not connect to {}: timed out", url.host_header()));
    }
    if (!ec) {
      tune_socket(socket);
      return socket;
    }
    last = ec.message();
  }
  return err(fmt::format("could not connect to {}: {}", url.host_header(), last));
}

// The layer right under the WebSocket stream: it passes everything through
// to the TLS stream or the TCP socket, and gives the stream a teardown of its
// own (found by argument-dependent lookup). The library's teardown reports
// its own failure in place of the protocol error that made the stream fail,
// so a backend that sent a masked frame, say, and then hung up without a TLS
// close notice was logged as "stream truncated"; and it waits for the peer
// for as long as the peer likes. This one waits at most WS_CLOSING_WAIT and
// reports no error of its own, so the reason the connection ended is what
// the read gives back.
template <class Next>
class Layer {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Layer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Next next_;
};

template <class Next>
void close_socket_of(Layer<Next>& layer) {
  beast::error_code ignored;
  beast::get_lowest_layer(layer).close(ignored);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Layer<Next>& layer, Handler&& handler) {
  auto bound = std::make_shared<net::steady_timer>(layer.get_executor(), WS_CLOSING_WAIT);
  bound->async_wait([&layer](beast::error_code e) {
    if (!e) close_socket_of(layer);
  });
  using beast::async_teardown;
  using beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(),
                 [bound, handler = std::forward<Handler>(handler)](beast::error_code) mutable {
                   bound->cancel();
                   handler(beast::error_code{});
                 });
}

using PlainLayer = Layer<tcp::socket>;
using TlsLayer = Layer<ssl::stream<tcp::socket>>;

// One connection's objects. Members are destroyed in reverse order, so the
// stream goes before the TLS context and the I/O context it uses. The I/O
// context is shared so that the connecting code, whose sockets also use it,
// keeps it alive until its own objects are gone.
template <class Next>
struct Connection {
  std::shared_ptr<net::io_context> ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<websocket::stream<Next>> ws;
};

// Closes the socket under the stream: every pending operation on it ends
// at once with an error.
template <class Next>
void close_lowest_layer(websocket::stream<Next>& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

template <class Next>
class BeastSocket final : public MessageSocket {
 public:
  explicit BeastSocket(Connection<Next> connection) : c_(std::move(connection)) {}

  Status send_text(const std::string& text) override {
    beast::error_code ec;
    c_.ws->text(true);
    c_.ws->write(net::buffer(text), ec);
    if (ec) return err(fmt::format("send failed: {}", ec.message()));
    return {};
  }

  // A close message settles how the connection ends as soon as it is read;
  // the closing exchange after it is bounded by the layer's teardown, and
  // its outcome is not looked at.
  //
  // A peer that sends nothing for the idle time is pinged; when neither the
  // pong nor anything else arrives within the pong time, the socket is
  // closed and the read fails. So a backend that stops in the middle of a
  // frame, or goes silent while keeping TCP alive, cannot hold the read.
  Result<WsMessage> read() override {
    if (failure_) return err(*failure_);
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool close_read = false;
    Watch watch(*c_.ioc);
    watch.arm(liveness_.idle, [this, &watch] { on_quiet(watch); });
    c_.ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        // The stream now answers it and ends the connection; should the
        // peer not even take the answer, the socket is closed after the
        // closing wait.
        close_read = true;
        watch.done = true;
        watch.arm(WS_CLOSING_WAIT, [this] { close_lowest_layer(*c_.ws); });
        return;
      }
      // A ping or a pong: the peer is there.
      watch.pinged = false;
      watch.arm(liveness_.idle, [this, &watch] { on_quiet(watch); });
    });
    c_.ws->async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      watch.done = true;
      if (!watch.ping_in_flight) watch.timer.cancel();
    });
    c_.ioc->restart();
    c_.ioc->run();
    c_.ioc->restart();
    c_.ws->control_callback();  // the callback refers to this call's locals
    if (close_read) {
      WsMessage close{WsMessage::Kind::Close, {}, std::nullopt};
      auto code = static_cast<std::uint16_t>(c_.ws->reason().code);
      if (code != 0) close.close_code = code;
      return close;
    }
    if (watch.timed_out)
      failure_ = fmt::format("read failed: nothing received for {} and no pong within {} of a ping",
                             duration_text(liveness_.idle), duration_text(liveness_.pong));
    // A message read in full is given back even when the socket was closed
    // after it; the failure is then the next read's.
    if (ec && failure_) return err(*failure_);
    if (ec) return err(fmt::format("read failed: {}", ec.message()));
    auto kind = c_.ws->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    return WsMessage{kind, beast::buffers_to_string(buffer.data()), std::nullopt};
  }

  void set_liveness(WsLiveness liveness) { liveness_ = liveness; }

 private:
  // The state of one read's liveness timer.
  struct Watch {
    explicit Watch(net::io_context& ioc) : timer(ioc) {}
    template <class F>
    void arm(std::chrono::milliseconds after, F on_expiry) {
      timer.expires_after(after);  // cancels the wait armed before
      timer.async_wait([on_expiry](beast::error_code e) {
        if (!e) on_expiry();
      });
    }
    net::steady_timer timer;
    bool pinged = false;          // a ping went out and nothing has come since
    bool ping_in_flight = false;  // its write has not completed yet
    bool done = false;            // the read has completed
    bool timed_out = false;
  };

  void on_quiet(Watch& watch) {
    if (watch.done) {
      // The read has its message, but the ping's write is still stuck: the
      // peer reads nothing. Closing the socket ends the write; the next
      // read gives the failure.
      if (watch.ping_in_flight) fail_stalled(watch);
      return;
    }
    if (watch.pinged) {
      fail_stalled(watch);
      return;
    }
    watch.pinged = true;
    watch.ping_in_flight = true;
    c_.ws->async_ping({}, [&watch](beast::error_code) {
      watch.ping_in_flight = false;
      if (watch.done) watch.timer.cancel();
    });
    watch.arm(liveness_.pong, [this, &watch] { on_quiet(watch); });
  }

  void fail_stalled(Watch& watch) {
    watch.timed_out = true;
    close_lowest_layer(*c_.ws);
  }

  Connection<Next> c_;
  WsLiveness liveness_;
  // Once a read has failed for want of an answer, every later read fails so.
  std::optional<std::string> failure_;
};

// One attempt: a connected socket, or the address a redirect points to.
struct Hop {
  // Exactly one of the two is set; ws_connect relies on this when it dereferences redirect after
  // finding no socket.
  std::unique_ptr<MessageSocket> socket;
  std::optional<std::string> redirect;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Next>
Result<Hop> open_websocket(Connection<Next> c, const WsUrl& url, const Headers& headers,
                           Clock::time_point deadline, WsLiveness liveness) {
  auto& ws = c.ws;
  ws->read_message_max(WS_MAX_MESSAGE_BYTES);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  // Boost 1.74's blocking handshake returns before it hands over a declined
  // answer, so redirects could not be seen; the asynchronous one hands it
  // over (and is the one that a deadline can end).
  ws->async_handshake(response, url.host_header(), url.target, [&ec](beast::error_code e) { ec = e; });
  if (!run_until(*c.ioc, deadline, [&] { close_lowest_layer(*ws); }))
    return err("handshake failed: timed out");
  if (!ec) {
    auto socket = std::make_unique<BeastSocket<Next>>(std::move(c));
    socket->set_liveness(liveness);
    return Hop{std::move(socket), {}};
  }
  if (ec != websocket::error::upgrade_declined) return err(fmt::format("handshake failed: {}", ec.message()));
  unsigned status = response.result_int();
  if (!is_redirect(status))
    return err(fmt::format("HTTP error: {} {}", status, std::string(response.reason())));
  auto location = response.find(http::field::location);
  if (location == response.end() || location->value().empty())
    return err("redirect without a Location header");
  return Hop{nullptr, std::string(location->value())};
}

Result<std::unique_ptr<ssl::context>> make_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  context->set_default_verify_paths(ec);
  if (ec) return err(fmt::format("could not load the system's root certificates: {}", ec.message()));
  // OpenSSL clients do not fail on a bad certificate by default; this makes an untrusted chain end
  // the handshake. The expected name is set separately, in prepare_tls.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Must run before the TLS handshake, which reads these settings.
Status prepare_tls(SSL* tls, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  // An address is compared with the certificate's IP entries, and no server name is sent, since
  // SNI carries DNS names only.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return err("could not set the expected address");
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return err("could not set the expected host");
  if (SSL_set_tlsext_host_name(tls, host.c_str()) != 1) return err("could not set the server name");
  return {};
}

Result<Hop> connect_once(const WsUrl& url, const Headers& headers, Clock::time_point deadline,
                         WsLiveness liveness) {
  auto ioc = std::make_shared<net::io_context>();
  auto socket = connect_tcp(*ioc, url, deadline);
  if (!socket) return err(socket.error());
  if (!url.secure) {
    Connection<PlainLayer> c{ioc, nullptr, nullptr};
    c.ws = std::make_unique<websocket::stream<PlainLayer>>(std::move(*socket));
    return open_websocket(std::move(c), url, headers, deadline, liveness);
  }
  auto tls = make_tls_context();
  if (!tls) return err(tls.error());
  Connection<TlsLayer> c{ioc, std::move(*tls), nullptr};
  c.ws = std::make_unique<websocket::stream<TlsLayer>>(std::move(*socket), *c.tls);
  auto& tls_stream = c.ws->next_layer().next_layer();
  if (auto s = prepare_tls(tls_stream.native_handle(), url.host); !s) return err(s.error());
  beast::error_code ec;
  tls_stream.async_handshake(ssl::stream_base::client, [&ec](beast::error_code e) { ec = e; });
  if (!run_until(*ioc, deadline, [&] { close_lowest_layer(*c.ws); }))
    return err(fmt::format("TLS handshake with {} failed: timed out", url.host));
  if (ec) return err(fmt::format("TLS handshake with {} failed: {}", url.host, ec.message()));
  return open_websocket(std::move(c), url, headers, deadline, liveness);
}

// The next address after a redirect. HTTP schemes map to their WebSocket
// counterparts; a path alone keeps the current host.
Result<WsUrl> follow_location(const WsUrl& current, const std::string& location) {
  std::string lower = ascii_lower(location.substr(0, 8));
  if (lower.starts_with("https://")) return parse_ws_url("wss://" + location.substr(8));
  if (lower.starts_with("http://")) return parse_ws_url("ws://" + location.substr(7));
  if (lower.starts_with("ws://") || lower.starts_with("wss://")) return parse_ws_url(location);
  std::string base = std::string(current.secure ? "wss://" : "ws://");
  if (location.starts_with("//")) return parse_ws_url(base + location.substr(2));
  if (location.starts_with("/")) return parse_ws_url(base + current.host_header() + location);
  // A relative path replaces everything after the last slash: the target "/a/b?x=/1" loses its
  // query first and is then cut to "/a/", so "c" becomes "/a/c". A slash inside the query would
  // otherwise be taken for the last one.
  std::string dir = current.target.substr(0, current.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return parse_ws_url(base + current.host_header() + dir + location);
}

bool has_control_or_space(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

Result<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits at most keep the value at 99999 or less, far from overflow; the range check
  // follows. Leading zeros are accepted, so "00080" is 80.
  if (digits.empty() || digits.size() > 5) return err("invalid port");
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return err("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return err("invalid port");
  return static_cast<std::uint16_t>(value);
}

// Splits "host", "host:port" or "[v6]:port" into the url.
Status read_authority(std::string_view authority, WsUrl& url) {
  // User information is dropped, not sent. The last "@" is the separator, so one inside the
  // password does not end it early.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return err("invalid URI");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return err("invalid URI");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return err("empty host");
  // An empty port, as in "host:", keeps the scheme's default, which the caller must have put in
  // url.port beforehand, and does not count as explicit.
  if (!port.empty()) {
    auto number = parse_port(port);
    if (!number) return err(number.error());
    url.port = *number;
    url.explicit_port = true;
  }
  return {};
}

}  // namespace

std::string WsUrl::host_header() const {
  // A colon can only come from a bracketed host, since read_authority cuts an unbracketed one at
  // its first colon.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port) out += ":" + std::to_string(port);
  return out;
}

Result<WsUrl> parse_ws_url(std::string_view address) {
  auto sep = address.find("://");
  // Refusing control characters and spaces in the whole address keeps line breaks out of the
  // request line and the Host header built from it.
  if (sep == std::string_view::npos || has_control_or_space(address)) return err("invalid URI");
  std::string scheme = ascii_lower(address.substr(0, sep));
  WsUrl url;
  if (scheme == "ws") {
    url.secure = false;
    url.port = 80;
  } else if (scheme != "wss") {
    return err("unsupported URL scheme");
  }
  std::string_view rest = address.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  if (auto s = read_authority(rest.substr(0, end), url); !s) return err(s.error());
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  url.target = target.starts_with("/") ? std::string(target) : "/" + std::string(target);
  return url;
}

Result<WsRequest> make_ws_request(std::string_view address) {
  auto url = parse_ws_url(address);
  if (!url) return err(url.error());
  return WsRequest{std::move(*url), {}};
}

Status add_ws_header(WsRequest& request, std::string name, std::string value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // A line break in a value would start a new header line. Bytes from 128 up pass, and a refused
    // value leaves the request unchanged.
    if ((byte < 32 && byte != '\t') || byte == 127) return err("failed to parse header value");
  }
  request.headers.emplace_back(std::move(name), std::move(value));
  return {};
}

Result<std::unique_ptr<MessageSocket>> ws_connect(const WsRequest& request) {
  return ws_connect_within(request, WS_CONNECT_TIMEOUT);
}

Result<std::unique_ptr<MessageSocket>> ws_connect_within(const WsRequest& request,
                                                         std::chrono::milliseconds limit,
                                                         WsLiveness liveness) {
  auto deadline = Clock::now() + limit;
  WsUrl url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto hop = connect_once(url, request.headers, deadline, liveness);
    if (!hop) return err(hop.error());
    if (hop->socket) return std::move(hop->socket);
    if (redirects == WS_MAX_REDIRECTS) return err("too many redirects");
    auto next = follow_location(url, *hop->redirect);
    if (!next) return err(fmt::format("bad redirect location {}: {}", *hop->redirect, next.error()));
    // The pairing token must never travel in the clear.
    if (url.secure && !next->secure)
      return err(fmt::format("refused redirect to {}: a wss connection moves only to wss", *hop->redirect));
    url = std::move(*next);
  }
}

}  // namespace quenmar
