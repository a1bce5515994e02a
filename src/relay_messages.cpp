// The backend's messages on the relay and the client's answers.
#include <sodium.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_read.hpp"
#include "log.hpp"
#include "relay.hpp"
#include "steam.hpp"

namespace quenmar {

using nlohmann::json;

namespace {

// Invalid UTF-8 (a token decoded from the page may hold any bytes) is
// replaced instead of ending the relay thread with an exception.
std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member of the wrong type is treated like a missing one, so callers need only one fallback.
std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The copy lets the caller send without holding the lock.
std::optional<Sender<SidecarRequest>> copy_sidecar_sender() {
  std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
  return BROKER_STATE.sidecar_sender;
}

MintResult request_ticket(const TicketRequest& request) {
  if (request.server.empty()) return err("no server address");
  if (request.gamedir) {
    // A directory the sidecar would refuse must not let the mint go ahead
    // under the one selected before: the backend would get a ticket for
    // another game without knowing it.
    if (auto valid = check_gamedir(*request.gamedir); !valid) {
      log::warn(log::STEAM, "steam broker: gamedir {} failed: {}", *request.gamedir, valid.error());
      return err(valid.error());
    }
    send_to_broker(*request.gamedir);
  }
  auto sender = copy_sidecar_sender();
  if (!sender) return err("no steam sidecar");
  auto [reply_tx, reply_rx] = channel<MintResult>();
  MintRequest mint{std::move(reply_tx), request.server, request.steamid, request.challenge, request.secure};
  if (!sender->send(std::move(mint))) return err("the steam sidecar is gone");
  sender.reset();
  return await_mint_reply(reply_rx);
}

// The flag is set before the tray is refreshed, so a refresh that reads it sees the new state.
void on_ready(App& app) {
  BROKER_STATE.steam_connected.exchange(true);
  log::info(log::STEAM, "steam broker: paired and listening");
  refresh_tray_if_installed(app);
}

// The stored token is used from the next connection on; the current one stays authenticated with
// the old. The lock ends before persist_token, so saving does not hold up readers of the token.
void on_broker_token(const json& message) {
  auto token = string_member(message, "token");
  if (!token) return;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    BROKER_STATE.pairing_token = *token;
  }
  persist_token(*token);
}

// A request without a usable id gets no answer, as the reply could not be matched to it. Any other
// request is answered with a ticket or an error, and the relay reads nothing else meanwhile.
void on_ticket_request(MessageSocket& socket, const json& message) {
  auto request = read_ticket_request(message);
  if (!request) return;
  auto result = request_ticket(*request);
  // A failed send shows up as a broken connection at the relay's next read.
  (void)socket.send_text(ticket_response(request->id, request->challenge, result));
}

}  // namespace

std::string auth_message(const std::string& token) {
  return dump_compact(json{{"t", "auth"}, {"role", "broker"}, {"broker_token", token}});
}

// The id and challenge are echoed from the request, and exactly one of "ticket" and "err" is
// added. The ticket is raw bytes, which a JSON string cannot carry, hence the base64.
std::string ticket_response(const std::string& id, std::int32_t challenge, const MintResult& result) {
  json answer{{"t", "steam_ticket_res"}, {"id", id}, {"challenge", challenge}};
  if (result)
    answer["ticket"] = base64_encode(*result);
  else
    answer["err"] = result.error();
  return dump_compact(answer);
}

// Only the id is required; other members fall back to defaults when missing or of the wrong type.
std::optional<TicketRequest> read_ticket_request(const json& message) {
  auto id = string_member(message, "id");
  if (!id || id->empty()) return std::nullopt;
  TicketRequest request;
  request.id = std::move(*id);
  // For example, 4294967295 becomes -1, and 2147483648 becomes -2147483648. A value that is not a
  // usable integer leaves the challenge at 0.
  if (const json* c = json_member(message, "challenge")) {
    // The low 32 bits, read as a signed value.
    if (auto v = json_int64(*c))
      request.challenge = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  }
  request.server = string_member(message, "server").value_or("");
  request.steamid = string_member(message, "steamid").value_or("0");
  if (const json* s = json_member(message, "secure")) {
    // Any integer from 1 up counts as secure; 0, negative numbers and values that cannot be read
    // as an integer do not.
    auto v = json_int64(*s);
    request.secure = v && *v >= 1;
  }
  request.gamedir = string_member(message, "gamedir");
  return request;
}

// A time-out and a reply channel closed without an answer give the same error text. A reply that
// arrives may itself hold an error, which is passed on unchanged.
MintResult await_mint_reply(Receiver<MintResult>& reply, std::chrono::nanoseconds wait) {
  auto got = reply.recv_until(std::chrono::steady_clock::now() + wait);
  if (!got.ok()) return err("steam did not answer in time");
  return std::move(*got.value);
}

MessageAction handle_central_message(App& app, MessageSocket& socket, const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value. Such a message is skipped
  // and the connection stays open, as it does for unknown types.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return MessageAction::Continue;
  auto type = string_member(message, "t");
  if (!type) return MessageAction::Continue;
  if (*type == "ready") {
    on_ready(app);
  } else if (*type == "draining") {
    log::info(log::STEAM, "steam broker: central is draining, reconnecting");
    // Ends only this connection: run_connection reports it as Clean, so the relay connects again
    // after 2 seconds.
    return MessageAction::End;
  } else if (*type == "broker_token") {
    on_broker_token(message);
  } else if (*type == "steam_ticket_req") {
    on_ticket_request(socket, message);
  }
  return MessageAction::Continue;
}

std::string base64_encode(std::string_view bytes) {
  // The length from libsodium includes the terminating NUL. One byte "M" needs 5 characters,
  // "TQ==" and the NUL, and empty input needs 1, which leaves an empty string once the NUL is
  // removed.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace quenmar
