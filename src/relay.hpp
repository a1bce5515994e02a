// The relay to the site's backend: the relay thread with its sidecar launch
// and its connections with back-off, and the backend's messages with the
// answers to ticket requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app.hpp"
#include "channel.hpp"
#include "sbrk.hpp"
#include "websocket.hpp"

namespace quenmar {

inline constexpr std::chrono::seconds MINT_REPLY_WAIT{5};
inline constexpr int FIRST_BACKOFF_S = 2;
inline constexpr int CLEAN_END_PAUSE_S = 2;
inline constexpr int BACKOFF_BOUND_S = 60;
inline constexpr std::uint16_t CLOSE_PAIRING_REJECTED = 4001;

// "wss://" or "ws://" in place of the origin's "https://" or "http://" (any
// other origin gets "wss://" in front), then "/api/social/ws".
std::string relay_address(std::string_view origin);

// What the relay thread needs from the outside world; tests replace them.
struct RelayHooks {
  std::function<Result<std::unique_ptr<MessageSocket>>(const WsRequest&)> connect = ws_connect;
  // Whole seconds; never cut short.
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
    std::this_thread::sleep_for(s);
  };
};

enum class MessageAction { Continue, End };

struct ConnectionOutcome {
  enum class Kind { Clean, Stop, Failed } kind = Kind::Clean;
  std::string error;
};

// The pause after an outcome and the back-off left for the next failure.
struct Pacing {
  int pause_s = 0;
  int next_backoff_s = FIRST_BACKOFF_S;
};
Pacing next_pacing(ConnectionOutcome::Kind outcome, int backoff_s);

// One connection: address, handshake with the Origin header, auth, then
// messages until it ends.
ConnectionOutcome run_connection(App& app, const std::string& token, const RelayHooks& hooks);
// Connections one after another until the relay stops; then it stops it.
void run_connections(App& app, const RelayHooks& hooks);
// Launches the sidecar and its two threads; the text says why it could not.
Status launch_sidecar();
void relay_thread(App& app, const RelayHooks& hooks);

// The client's messages, compact JSON with sorted keys.
std::string auth_message(const std::string& token);
std::string ticket_response(const std::string& id, std::int32_t challenge, const MintResult& result);

struct TicketRequest {
  std::string id;
  std::int32_t challenge = 0;
  std::string server;
  std::string steamid = "0";
  bool secure = false;
  std::optional<std::string> gamedir;
};
// Nothing when the request has no non-empty string id.
std::optional<TicketRequest> read_ticket_request(const nlohmann::json& message);

MintResult await_mint_reply(Receiver<MintResult>& reply, std::chrono::nanoseconds wait = MINT_REPLY_WAIT);
MessageAction handle_central_message(App& app, MessageSocket& socket, const std::string& text);

// RFC 4648 base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace quenmar
