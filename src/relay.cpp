#include "relay.hpp"

#include <algorithm>
#include <cstdlib>

#include "config.hpp"
#include "detached_thread.hpp"
#include "log.hpp"
#include "steam.hpp"

namespace quenmar {

namespace {

constexpr std::string_view NO_SIDECAR_NOTICE =
    "steam broker: no sidecar beside the client binary - Steam-authed servers will not be joinable "
    "(build with `cmake --build build --target steam-broker-dev`, or set MAVO_STEAM_BROKER for a dev run)";

// Returns a copy so that the lock is not held for the life of a connection, during which a
// broker_token message takes the same lock to store a new token.
std::optional<std::string> copy_pairing_token() {
  std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
  return BROKER_STATE.pairing_token;
}

// Clearing relay_live is what allows a later start_broker to start a new relay.
void stop_relay() {
  BROKER_STATE.relay_live.exchange(false);
  BROKER_STATE.steam_connected.exchange(false);
  log::info(log::STEAM, "steam broker: relay stopped");
}

ConnectionOutcome failed(std::string text) {
  return {ConnectionOutcome::Kind::Failed, std::move(text)};
}

// A close without a code counts as 0 and leads to a reconnect. Only the rejected-pairing code ends
// the relay, since the same token would be refused again.
ConnectionOutcome on_close(std::optional<std::uint16_t> close_code) {
  int code = close_code.value_or(0);
  if (code == CLOSE_PAIRING_REJECTED) {
    log::warn(log::STEAM, "steam broker: pairing rejected - clearing the stored token");
    forget_pairing();
    return {ConnectionOutcome::Kind::Stop, {}};
  }
  log::info(log::STEAM, "steam broker: relay closed (code {}), reconnecting", code);
  return {ConnectionOutcome::Kind::Clean, {}};
}

}  // namespace

// The 8 and 7 are the lengths of the prefixes cut off. The origin must not end in a slash, or the
// path would start with two; origin() sees to that.
std::string relay_address(std::string_view origin) {
  std::string address;
  if (origin.starts_with("https://"))
    address = "wss://" + std::string(origin.substr(8));
  else if (origin.starts_with("http://"))
    address = "ws://" + std::string(origin.substr(7));
  else
    address = "wss://" + std::string(origin);
  return address + "/api/social/ws";
}

void start_broker(App& app) {
  if (!find_broker()) {
    if (!BROKER_STATE.no_sidecar_logged.exchange(true)) log::info(log::STEAM, "{}", NO_SIDECAR_NOTICE);
    return;
  }
  // The exchange is the gate: of several callers at once, only the one that reads false spawns the
  // thread. The App must outlive that detached thread, which keeps a pointer to it.
  if (BROKER_STATE.relay_live.exchange(true)) return;
  App* handle = &app;
  spawn_detached(log::STEAM, [handle] { relay_thread(*handle, RelayHooks{}); });
}

Status launch_sidecar() {
  auto path = find_broker();
  if (!path) return err("the steam-broker sidecar is not next to the client binary");
  auto spawned = spawn_sidecar(*path);
  if (!spawned) return err(spawned.error());
  auto [answer_tx, answer_rx] = answer_channel();
  int stdout_fd = spawned->stdout_fd;
  spawn_detached(log::STEAM, [stdout_fd, tx = std::move(answer_tx)]() mutable {
    frame_reader_thread(stdout_fd, std::move(tx));
  });
  log::info(log::STEAM, "steam broker: sidecar up");
  auto [request_tx, request_rx] = channel<SidecarRequest>();
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
    BROKER_STATE.sidecar_sender = std::move(request_tx);
  }
  SidecarLink link(spawned->pid, spawned->stdin_fd, std::move(answer_rx));
  spawn_detached(log::STEAM, [link = std::move(link), rx = std::move(request_rx)]() mutable {
    sidecar_thread(std::move(link), std::move(rx));
  });
  return {};
}

void relay_thread(App& app, const RelayHooks& hooks) {
  if (auto launched = launch_sidecar(); !launched) {
    log::error(log::STEAM, "steam broker: could not start the sidecar: {}", launched.error());
    // Gives the claim back, so a later start_broker can try the launch again.
    BROKER_STATE.relay_live.exchange(false);
    return;
  }
  run_connections(app, hooks);
}

// Repeated failures from a back-off of 2 pause for 2, 4, 8, 16, 32, 64 and then 120 seconds each
// time, because the bound of 60 applies before the doubling. Any other outcome pauses 2 seconds
// and leaves 4 for the next failure.
Pacing next_pacing(ConnectionOutcome::Kind outcome, int backoff_s) {
  int pause = outcome == ConnectionOutcome::Kind::Failed ? backoff_s : CLEAN_END_PAUSE_S;
  return {pause, std::min(pause, BACKOFF_BOUND_S) * 2};
}

void run_connections(App& app, const RelayHooks& hooks) {
  int backoff = FIRST_BACKOFF_S;
  while (!BROKER_STATE.quitting.load()) {
    // Read afresh each round, so a token replaced or cleared during the last connection takes
    // effect here.
    auto token = copy_pairing_token();
    if (!token) {
      log::info(log::STEAM, "steam broker: no pairing token, stopping the relay");
      break;
    }
    auto outcome = run_connection(app, *token, hooks);
    if (outcome.kind == ConnectionOutcome::Kind::Stop) break;
    if (outcome.kind == ConnectionOutcome::Kind::Failed)
      log::warn(log::STEAM, "steam broker: relay session ended: {}", outcome.error);
    auto pacing = next_pacing(outcome.kind, backoff);
    // Cleared before the pause, so the client does not show as connected while it waits.
    BROKER_STATE.steam_connected.exchange(false);
    // Checked again here because the sleep cannot be interrupted and may last 120 seconds.
    if (BROKER_STATE.quitting.load()) break;
    hooks.sleep(std::chrono::seconds(pacing.pause_s));
    backoff = pacing.next_backoff_s;
  }
  stop_relay();
}

ConnectionOutcome run_connection(App& app, const std::string& token, const RelayHooks& hooks) {
  std::string address = relay_address(origin());
  auto request = make_ws_request(address);
  if (!request) return failed(fmt::format("bad relay url {}: {}", address, request.error()));
  std::string origin_text = origin();
  if (auto added = add_ws_header(*request, "Origin", origin_text); !added)
    return failed(fmt::format("bad origin {}: {}", origin_text, added.error()));
  auto socket = hooks.connect(*request);
  if (!socket) return failed(socket.error());
  if (auto sent = (*socket)->send_text(auth_message(token)); !sent) return failed(sent.error());
  for (;;) {
    auto message = (*socket)->read();
    if (!message) return failed(message.error());
    switch (message->kind) {
      case WsMessage::Kind::Text:
        // The empty outcome is Clean, so the relay reconnects after the short pause. The handler
        // runs on this thread, so nothing more is read until it returns.
        if (handle_central_message(app, **socket, message->data) == MessageAction::End) return {};
        break;
      case WsMessage::Kind::Close: return on_close(message->close_code);
      case WsMessage::Kind::Binary: break;
    }
  }
}

}  // namespace quenmar
