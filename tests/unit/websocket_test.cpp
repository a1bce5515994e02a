// The blocking WebSocket client: address parsing, header values, and real
// connections to the fake backends over TCP and TLS (redirects, refusals,
// close codes and the ways a connection ends after them, pings, oversize
// messages, certificate checks, the connecting deadline).
#include "websocket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "broker_fixtures.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeBackendProcess;
using testing::PythonFake;
using testing::ScopedEnv;
using testing::TempDir;

// Sent as the first message on the connections that succeed; one test compares it byte for byte
// with what the backend recorded, so spacing and key order matter.
const std::string AUTH = R"({"broker_token":"tok","role":"broker","t":"auth"})";

TEST(WsUrl, ParsesWebSocketAddresses) {
  struct Case {
    const char* name;
    const char* address;
    std::string expect;  // "secure host port explicit target", or "error: " + text
  };
  std::vector<Case> cases = {
      {"wss defaults to 443", "wss://quenmar.net/api/social/ws", "1 quenmar.net 443 0 /api/social/ws"},
      {"ws defaults to 80", "ws://quenmar.net/api/social/ws", "0 quenmar.net 80 0 /api/social/ws"},
      {"an explicit port is honoured", "ws://127.0.0.1:8080/x?y=1", "0 127.0.0.1 8080 1 /x?y=1"},
      {"an IPv6 literal loses its brackets", "wss://[::1]:9/", "1 ::1 9 1 /"},
      {"no path is the root", "wss://host", "1 host 443 0 /"},
      {"a query without path gets the root", "wss://host?q", "1 host 443 0 /?q"},
      {"the scheme is case-insensitive", "WSS://host/", "1 host 443 0 /"},
      {"an empty host is refused", "wss:///api/social/ws", "error: empty host"},
      {"an http scheme is refused", "https://host/", "error: unsupported URL scheme"},
      {"no scheme is refused", "host/api", "error: invalid URI"},
      {"a port above 65535 is refused", "ws://host:65536/", "error: invalid port"},
      {"a port with letters is refused", "ws://host:8o/", "error: invalid port"},
      {"a space is refused", "ws://ho st/", "error: invalid URI"},
      {"a line end is refused", "ws://host/\n", "error: invalid URI"},
  };
  for (const auto& c : cases) {
    auto url = parse_ws_url(c.address);
    // The int casts print the flags as 0 or 1, where fmt would print a plain bool as true or
    // false.
    std::string got = url ? fmt::format("{} {} {} {} {}", int(url->secure), url->host, url->port,
                                        int(url->explicit_port), url->target)
                          : "error: " + url.error();
    EXPECT_EQ(got, c.expect) << c.name;
  }
  // The host is stored as "::1" without brackets, so the header has to put them back, together
  // with the port given in the address. A default port, as in the next check, stays out of the
  // header.
  EXPECT_EQ(parse_ws_url("wss://[::1]:9/")->host_header(), "[::1]:9");
  EXPECT_EQ(parse_ws_url("wss://host/")->host_header(), "host");
}

TEST(WsRequest, HeaderValuesMustBeText) {
  auto request = make_ws_request("wss://host/");
  ASSERT_TRUE(request.ok());
  // A tab is the one control character in this test that a value may hold; the loop below tries
  // others that are refused.
  EXPECT_TRUE(add_ws_header(*request, "Origin", "https://quenmar.net\twith tab").ok());
  // The last string is built with an explicit length of 3 because a plain literal would end at the
  // NUL and test only "a".
  for (const std::string& bad : std::vector<std::string>{std::string("a\nb"), std::string("a\rb"),
                                                         std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_EQ(add_ws_header(*request, "Origin", bad).error(), "failed to parse header value")
        << debug_str(bad);
  // Only the accepted value is in the list: a refused one must leave no header behind.
  EXPECT_EQ(request->headers.size(), 1u);
}

class WsAgainstBackend : public ::testing::Test {
 protected:
  // Builds the request, adds the Origin and connects, passing on the error of whichever step fails
  // first, so a test can compare one error string without knowing which step produced it.
  Result<std::unique_ptr<MessageSocket>> connect(const FakeBackendProcess& backend, const std::string& path,
                                                 std::optional<std::string> origin = {},
                                                 const char* scheme = "ws", const char* host = "127.0.0.1") {
    auto request = make_ws_request(fmt::format("{}://{}:{}{}", scheme, host, backend.port(), path));
    if (!request) return err(request.error());
    std::string o = origin.value_or(fmt::format("http://127.0.0.1:{}", backend.port()));
    if (auto s = add_ws_header(*request, "Origin", o); !s) return err(s.error());
    return ws_connect(*request);
  }

  // Belongs to the fixture and so outlives a backend declared in the test body, which is given an
  // events file in it.
  TempDir dir;
};

TEST_F(WsAgainstBackend, HandshakeRefusalsAndRedirects) {
  FakeBackendProcess backend(json::array(), dir / "events.jsonl");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> origin;
    std::string expect;
  };
  // The first two rows pin the limit from both sides: /redirect/3 still connects and /redirect/4
  // fails. The Origin is left empty where the default should be sent.
  std::vector<Case> cases = {
      {"three redirects are followed", "/redirect/3", {}, "connected"},
      {"a fourth is not", "/redirect/4", {}, "too many redirects"},
      {"a redirect needs a Location", "/noloc", {}, "redirect without a Location header"},
      {"another path is an HTTP error", "/elsewhere", {}, "HTTP error: 404 Not Found"},
      {"a foreign Origin is refused", "/api/social/ws", "https://evil.example", "HTTP error: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    auto socket = connect(backend, c.path, c.origin);
    EXPECT_EQ(socket ? "connected" : socket.error(), c.expect) << c.name;
    if (socket) (*socket)->send_text(AUTH);
  }
}

TEST_F(WsAgainstBackend, MessagesPingsAndCloseCodes) {
  // One inner array for each connection, used in the order the test connects: a full exchange
  // ending in code 4001, a close without a code, a 2 MiB message and a dropped connection. Adding
  // or moving a connection below shifts which steps it meets.
  json script = json::array({
      json::array({{{"send", {{"t", "ready"}}}}, {{"expect", "hello"}}, {{"ping", true}}, {{"close", 4001}}}),
      json::array({{{"close", nullptr}}}),
      json::array({{{"send_big", 2 * 1024 * 1024}}}),
      json::array({{{"drop", true}}}),
  });
  FakeBackendProcess backend(script, dir / "events.jsonl");

  auto first = connect(backend, "/api/social/ws");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE((*first)->send_text(AUTH).ok());
  auto ready = (*first)->read();
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(ready->kind, WsMessage::Kind::Text);
  EXPECT_EQ(ready->data, R"({"t":"ready"})");
  ASSERT_TRUE((*first)->send_text("hello").ok());
  // The steps "hello", ping and close follow each other, so this one read has to deal with the
  // ping and still return the close as its result.
  auto closed = (*first)->read();  // the ping is answered inside this read
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed->kind, WsMessage::Kind::Close);
  EXPECT_EQ(closed->close_code, 4001);

  auto second = connect(backend, "/api/social/ws");
  ASSERT_TRUE(second.ok()) << second.error();
  (*second)->send_text(AUTH);
  auto no_code = (*second)->read();
  ASSERT_TRUE(no_code.ok()) << no_code.error();
  EXPECT_EQ(no_code->kind, WsMessage::Kind::Close);
  EXPECT_EQ(no_code->close_code, std::nullopt);

  // These two connections take the third and fourth script entries. Both must end in an error from
  // read, not in a Close message.
  for (const char* name : {"an oversize message", "a dropped connection"}) {
    auto socket = connect(backend, "/api/social/ws");
    ASSERT_TRUE(socket.ok()) << socket.error();
    (*socket)->send_text(AUTH);
    auto got = (*socket)->read();
    // EXPECT rather than ASSERT lets the loop go on after a failure, and the check below keeps
    // error() from being asked of a successful result.
    EXPECT_FALSE(got.ok()) << name;
    if (!got.ok()) {
      EXPECT_TRUE(got.error().starts_with("read failed: ")) << got.error();
    }
  }

  // Only the first connection's script has a ping, so a pong in the record proves that the client
  // answered it while it was waiting in read.
  bool ponged = false;
  for (auto& e : backend.events()) ponged = ponged || e["event"] == "pong";
  EXPECT_TRUE(ponged);
  // Index 0 is the first connection. The exact list also shows that the pong was not recorded as a
  // message.
  EXPECT_EQ(backend.messages(0), (std::vector<std::string>{AUTH, "hello"}));
}

// A backend that is quiet for longer than the idle time but answers the
// ping keeps the connection: the message that comes later is read.
TEST_F(WsAgainstBackend, AQuietBackendThatAnswersPingsIsKept) {
  // The silence of 1.5 s is longer than the idle time and the pong wait together, 300 ms + 500 ms
  // = 800 ms, so a client that missed the pong would fail before the message arrives.
  FakeBackendProcess backend(json::array({json::array({{{"sleep", 1.5}}, {{"send", {{"t", "ready"}}}}})}),
                             dir / "events.jsonl");
  // The request is put together here because the fixture's connect takes no liveness settings.
  auto request = make_ws_request(fmt::format("ws://127.0.0.1:{}/api/social/ws", backend.port()));
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(add_ws_header(*request, "Origin", fmt::format("http://127.0.0.1:{}", backend.port())).ok());
  auto socket = ws_connect_within(*request, WS_CONNECT_TIMEOUT, WsLiveness{300ms, 500ms});
  ASSERT_TRUE(socket.ok()) << socket.error();
  ASSERT_TRUE((*socket)->send_text(AUTH).ok());
  auto ready = (*socket)->read();
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(ready->data, R"({"t":"ready"})");
}

// Binding to port 0 makes the kernel pick a free port, getsockname tells which, and closing the
// socket leaves a port number that refuses connections.
TEST(WsConnect, RefusedPortIsAConnectError) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Both input and output: getsockname reads the room available from it and writes back the length
  // used.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);  // nothing listens there now
  auto request = make_ws_request(fmt::format("ws://127.0.0.1:{}/api/social/ws", port));
  auto socket = ws_connect(*request);
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error(), fmt::format("could not connect to 127.0.0.1:{}: Connection refused", port));
}

// A listener that never accepts: the kernel completes the TCP connection
// and nobody ever answers.
TEST(WsConnect, AListenerThatNeverAnswersFailsAtTheDeadline) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog has room for both connections made below, which stay queued since accept is never
  // called.
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  struct Case {
    const char* scheme;
    std::string expect;
  };
  // The same silent listener stops the two schemes at different stages: ws gets as far as waiting
  // for the HTTP answer, wss is still waiting for the TLS handshake, and the error has to say
  // which.
  for (const auto& c : std::vector<Case>{{"ws", "handshake failed: timed out"},
                                         {"wss", "TLS handshake with 127.0.0.1 failed: timed out"}}) {
    auto request = make_ws_request(fmt::format("{}://127.0.0.1:{}/api/social/ws", c.scheme, port));
    // The short deadline covers the whole connecting phase and keeps the test from waiting for
    // WS_CONNECT_TIMEOUT.
    auto socket = ws_connect_within(*request, 300ms);
    ASSERT_FALSE(socket.ok()) << c.scheme;
    EXPECT_EQ(socket.error(), c.expect);
  }
  ::close(s);
}

// tests/e2e/raw_backend.py: a TLS backend that ends connections as badly
// as real servers and proxies do.
class WsRaw : public ::testing::Test {
 protected:
  // Must run before connect, which takes the port from the backend created here. The script holds
  // one entry for each connection, in order.
  void start(const json& script) {
    backend = std::make_unique<PythonFake>(
        "raw_backend.py",
        std::vector<std::string>{"--certs", (dir / "certs").string(), "--script", script.dump(), "--record",
                                 (dir / "events.jsonl").string()},
        std::chrono::seconds(30));
    // OpenSSL reads its trusted roots from the file this variable names, so the client accepts the
    // backend's certificate. The setting lasts as long as the fixture.
    roots.emplace("SSL_CERT_FILE", (dir / "certs" / "ca.pem").string());
  }
  // Sends no Origin header, unlike the other fixture's connect, and lets a test shorten the
  // liveness times while keeping the normal connecting deadline.
  Result<std::unique_ptr<MessageSocket>> connect(WsLiveness liveness = {}) {
    auto request = make_ws_request(fmt::format("wss://127.0.0.1:{}/api/social/ws", backend->port()));
    if (!request) return err(request.error());
    return ws_connect_within(*request, WS_CONNECT_TIMEOUT, liveness);
  }

  // Members are destroyed in reverse order, so the directory outlasts the backend process that was
  // told to record into it.
  TempDir dir;
  std::unique_ptr<PythonFake> backend;
  std::optional<ScopedEnv> roots;
};

TEST_F(WsRaw, ACloseCountsHoweverTheConnectionEndsAfterIt) {
  struct Case {
    const char* name;
    json entry;
    // No value stands for a close frame that carries no code.
    std::optional<std::uint16_t> code;
  };
  std::vector<Case> cases = {
      {"a reset after the client's answer", {{"close", 4001}, {"then", "drop"}}, 4001},
      {"a hang-up without a TLS close notice", {{"close", 4001}, {"then", "hangup"}}, 4001},
      {"a backend that never ends the connection", {{"close", 4001}, {"then", "hold"}}, 4001},
      {"no code, then a hang-up", {{"close", nullptr}, {"then", "hangup"}}, std::nullopt},
      {"code 1000, then nothing", {{"close", 1000}, {"then", "hold"}}, 1000},
  };
  json script = json::array();
  // The script follows the order of the table, and the loop below connects in that same order, so
  // each connection meets its own entry.
  for (const auto& c : cases) script.push_back(c.entry);
  start(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    ASSERT_TRUE(socket.ok()) << socket.error();
    ASSERT_TRUE((*socket)->send_text(AUTH).ok());
    auto got = (*socket)->read();
    // Once the close frame has arrived it is the result; a reset, a missing TLS close notice or a
    // connection held open afterwards must not turn it into an error.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->kind, WsMessage::Kind::Close);
    EXPECT_EQ(got->close_code, c.code);
  }
}

// A backend that breaks the protocol is failed with what it broke, however
// it ends the connection afterwards; the closing exchange is bounded.
TEST_F(WsRaw, ProtocolViolationsAreNamed) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
    bool also_held = false;  // tried a second time with a backend that then holds the connection
  };
  // Text frames "81", close frames "88"; a second byte with the high bit set
  // is a masked frame.
  const std::string too_big_header = "817f" + fmt::format("{:016x}", WS_MAX_MESSAGE_BYTES + 1);
  // The bytes are hex, two digits each. In "880203ed" the close payload is two bytes long and 03ed
  // is 1005, a code that the protocol reserves and that must never be sent in a frame.
  const std::vector<Case> cases = {
      {"invalid UTF-8", "8102c328", "The WebSocket frame payload was not valid utf8"},
      {"a masked frame", "818201020304696b", "The WebSocket frame was masked", true},
      {"reserved bits", "c1026869", "The WebSocket frame contained illegal reserved bits"},
      {"a close frame of one byte", "880103", "The WebSocket close frame payload size was invalid"},
      {"close code 1005", "880203ed", "The WebSocket close frame reason code was invalid"},
      {"a message too large", too_big_header + std::string(8192, 'a'),
       "The WebSocket message exceeded the locally configured limit", true},
  };
  // Holds pointers into cases, which is const and so never moves its elements. The six hang-up
  // runs come first, then the two held ones, making eight connections; script and loop both walk
  // this list.
  std::vector<std::pair<const Case*, const char*>> runs;
  for (const auto& c : cases) runs.emplace_back(&c, "hangup");
  for (const auto& c : cases)
    if (c.also_held) runs.emplace_back(&c, "hold");
  json script = json::array();
  for (const auto& [c, then] : runs) script.push_back({{"raw", c->hex}, {"then", then}});
  start(script);
  for (const auto& [c, then] : runs) {
    SCOPED_TRACE(std::string(c->name) + ", then " + then);
    auto socket = connect();
    ASSERT_TRUE(socket.ok()) << socket.error();
    ASSERT_TRUE((*socket)->send_text(AUTH).ok());
    // Taken after the connection and the first message, so only the read is timed.
    auto started = std::chrono::steady_clock::now();
    auto got = (*socket)->read();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "read failed: " + c->error);
    // With "hold" the backend never ends the connection, so the client has to give up by itself
    // after WS_CLOSING_WAIT; the extra 3 s leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, WS_CLOSING_WAIT + 3s);
  }
}

// A backend that stops in the middle of a frame and keeps TCP alive is
// pinged once the idle time has passed, and the read fails when no pong
// comes; every later read fails the same way.
TEST_F(WsRaw, AHalfFrameHeldOpenFailsAtTheLivenessBound) {
  // A text frame that announces 100 bytes and brings 10.
  start(json::array({{{"raw", "8164" + std::string(20, '6')}, {"then", "hold"}}}));
  // Idle time first, then the wait for a pong; both numbers appear in the expected error text.
  const WsLiveness liveness{400ms, 300ms};
  auto socket = connect(liveness);
  ASSERT_TRUE(socket.ok()) << socket.error();
  ASSERT_TRUE((*socket)->send_text(AUTH).ok());
  auto started = std::chrono::steady_clock::now();
  auto got = (*socket)->read();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  const std::string failure = "read failed: nothing received for 400 ms and no pong within 300 ms of a ping";
  EXPECT_EQ(got.error(), failure);
  // The read may not give up before both waits have passed, 400 ms + 300 ms = 700 ms. The upper
  // bound is loose and only shows that the read ends.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  auto again = (*socket)->read();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), failure);
}

// Four script entries serve three calls: the first two redirects are refused without a second
// connection, while the third is followed and its new connection takes the empty last entry. An
// https target counts as wss.
TEST_F(WsRaw, RedirectsNeverLeaveTls) {
  start(json::array({{{"redirect", "ws://127.0.0.1:9/api/social/ws"}},
                     {{"redirect", "http://127.0.0.1:9/api/social/ws"}},
                     {{"redirect", "https://127.0.0.1:{port}/api/social/ws"}},
                     json::object()}));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto socket = connect();
    got.push_back(socket ? "connected" : socket.error());
    if (socket) (*socket)->send_text(AUTH);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "refused redirect to ws://127.0.0.1:9/api/social/ws: a wss connection moves only to wss",
                "refused redirect to http://127.0.0.1:9/api/social/ws: a wss connection moves only to wss",
                "connected"}));
}

// TLS against the fake backend with a certificate made for the test.
class WsTls : public WsAgainstBackend {
 protected:
  // Makes a self-signed certificate, which can therefore act as its own trusted root. It must run
  // before start_backend, which hands the two files to the backend.
  void make_certificate(const std::string& san) {
    std::string command = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test -addext subjectAltName={} "
        "-keyout {} -out {} >/dev/null 2>&1",
        san, (dir / "key.pem").string(), (dir / "cert.pem").string());
    // The output of openssl is discarded, so the exit status is the only sign of failure and the
    // command is printed with it.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::unique_ptr<FakeBackendProcess> start_backend() {
    return std::make_unique<FakeBackendProcess>(
        json::array(), dir / "events.jsonl", "http://127.0.0.1:{port}",
        std::vector<std::string>{"--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                                 (dir / "key.pem").string()});
  }
};

TEST_F(WsTls, VerifiesTheChainAndTheHostName) {
  make_certificate("DNS:localhost,IP:127.0.0.1");
  auto backend = start_backend();
  {
    // Limited to this block so that the checks after it can run against the same backend with
    // other roots.
    ScopedEnv roots("SSL_CERT_FILE", (dir / "cert.pem").string());
    // "localhost" may resolve to ::1 first, where nothing listens; the next address is tried.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto socket = connect(*backend, "/api/social/ws", {}, "wss", host);
      ASSERT_TRUE(socket.ok()) << host << ": " << socket.error();
      EXPECT_TRUE((*socket)->send_text(AUTH).ok());
    }
  }
  // This file is never created, so it supplies no root.
  ScopedEnv roots("SSL_CERT_FILE", (dir / "missing.pem").string());
  // Replaces the system's certificate directory too. OpenSSL looks up roots there by hashed file
  // names, so cert.pem lying in this directory is not picked up.
  ScopedEnv no_dir("SSL_CERT_DIR", dir.path().string());
  auto untrusted = connect(*backend, "/api/social/ws", {}, "wss", "localhost");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("TLS handshake with localhost failed: ")) << untrusted.error();
  // Only this part of the message is compared, as it is what tells a rejected certificate from
  // other handshake failures.
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();
}

TEST_F(WsTls, CertificateForAnotherHostIsRefused) {
  make_certificate("DNS:other.example");
  auto backend = start_backend();
  // With the certificate trusted as a root the chain is in order, so the refusal can come only
  // from the name. The loop tries both kinds of name, a DNS name and an IP address.
  ScopedEnv roots("SSL_CERT_FILE", (dir / "cert.pem").string());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto socket = connect(*backend, "/api/social/ws", {}, "wss", host);
    ASSERT_FALSE(socket.ok()) << host;
    EXPECT_NE(socket.error().find("certificate verify failed"), std::string::npos) << socket.error();
  }
}

}  // namespace
}  // namespace quenmar
