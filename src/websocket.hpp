// A blocking WebSocket client (RFC 6455) over TCP, or TLS for "wss".
//
// The relay thread is its only user: it connects, sends text messages and
// reads one message at a time. Pings are answered inside read(). Every
// failure comes back as a text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace quenmar {

// Messages above this size end the connection with an error.
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 1 << 20;
inline constexpr int WS_MAX_REDIRECTS = 3;
// Name resolution, TCP connect, TLS handshake and the opening handshake,
// redirects included, end within this time together.
inline constexpr std::chrono::milliseconds WS_CONNECT_TIMEOUT{20'000};
// How long the closing exchange may take once the peer's close message has
// been read; the socket is then closed whatever the peer does.
inline constexpr std::chrono::milliseconds WS_CLOSING_WAIT{2'000};

// How a read finds out that the peer has gone quiet: after `idle` without
// any data it pings the peer, and when neither the pong nor anything else
// has come `pong` later, it closes the socket and fails.
struct WsLiveness {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds pong{30'000};
};

// A "ws" or "wss" address taken apart.
struct WsUrl {
  bool secure = true;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 443;
  bool explicit_port = false;
  std::string target = "/";  // path and query

  // The Host header: the host, with its port when the address names one.
  std::string host_header() const;
};

// Fails with a short text: "invalid URI", "unsupported URL scheme",
// "empty host", "invalid port".
Result<WsUrl> parse_ws_url(std::string_view address);

struct WsRequest {
  WsUrl url;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening handshake
};

Result<WsRequest> make_ws_request(std::string_view address);
// Refuses a value with a byte below 32 other than tab, or 127:
// "failed to parse header value".
Status add_ws_header(WsRequest& request, std::string name, std::string value);

struct WsMessage {
  enum class Kind { Text, Binary, Close } kind = Kind::Text;
  std::string data;
  std::optional<std::uint16_t> close_code;  // Close: the code, when the frame carries one
};

class MessageSocket {
 public:
  virtual ~MessageSocket() = default;
  // Writes one text message and flushes it.
  virtual Status send_text(const std::string& text) = 0;
  // Waits for the next text, binary or close message. A close message is
  // the result once it has been read, however the closing exchange after it
  // turns out. A peer that stays quiet is pinged and, without an answer,
  // the read fails (WsLiveness); so does every read after it. A protocol
  // violation by the peer fails the read with the violation's description.
  virtual Result<WsMessage> read() = 0;
};

// Resolves the host, tries its addresses in turn, speaks TLS for "wss" (the
// system's roots, host-name verification, SNI) and performs the opening
// handshake, following at most WS_MAX_REDIRECTS redirects; a "wss" address
// is redirected only to another "wss" one. All of it ends within
// WS_CONNECT_TIMEOUT, else it fails with a text that ends in "timed out".
// TCP keep-alive with short intervals makes a peer that vanished silently
// fail the read within about a minute and a half; the reads' pings do the
// same for a peer that keeps TCP alive but sends nothing.
Result<std::unique_ptr<MessageSocket>> ws_connect(const WsRequest& request);
// The same within the given time, and with the given liveness bounds for
// the reads.
Result<std::unique_ptr<MessageSocket>> ws_connect_within(const WsRequest& request,
                                                         std::chrono::milliseconds limit,
                                                         WsLiveness liveness = {});

}  // namespace quenmar
