// Temporary stand-ins for the modules that start-up calls and that are
// built on other branches: the origin, deep-link routing, the broker link,
// the tray, presence, the boot window, the launch gate, the update step and
// the local page assets. Each does the least that lets the client start,
// show a local window and exit cleanly.
#include <mutex>

#include "assets.hpp"
#include "boot.hpp"
#include "config.hpp"
#include "context.hpp"
#include "deeplink.hpp"
#include "discord.hpp"
#include "game.hpp"
#include "log.hpp"
#include "steam.hpp"
#include "text.hpp"
#include "tray.hpp"
#include "updates.hpp"

namespace quenmar {

// Trailing slashes are cut because callers append paths that start with one, so "host//" becomes
// "host". A value made only of slashes ends up empty.
std::string origin() {
  std::string text = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

namespace {

std::optional<DeepLink> standin_parse(const std::string& text) {
  for (std::string_view scheme : {"mavo://", "quenmar://"}) {
    if (text.rfind(scheme, 0) != 0) continue;
    std::string server = text.substr(scheme.size());
    auto colon = server.rfind(':');
    // The last colon splits host from port. This refuses a text with no colon, an empty host
    // (":27015") and an empty port ("host:").
    if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return std::nullopt;
    for (std::size_t i = colon + 1; i < server.size(); ++i)
      if (server[i] < '0' || server[i] > '9') return std::nullopt;
    return DeepLink{server, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

// Acts on the first text that parses and ignores the rest. Before launch the link is parked in the
// shared state, where a later one overwrites it.
void handle_links(App& app, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto link = standin_parse(text);
    if (!link) continue;
    log::info(log::DEEPLINK, "deep link: {}", display(*link));
    if (app.state().launched.load()) {
      if (auto game = app.get_window("game")) {
        std::string server = link->server;
        auto colon = server.rfind(':');
        (void)game->navigate(origin() + "/play?connect=" + server.substr(0, colon) + "%3A" +
                             server.substr(colon + 1));
      }
    } else {
      std::lock_guard<std::mutex> lock(app.state().pending_link_mu);
      app.state().pending_link = *link;
    }
    return;
  }
}

void on_deep_link_event(App&, const std::string&) {}

BrokerState& broker_state() {
  // Never destroyed, so detached threads can still use it while static objects are torn down at
  // exit.
  static BrokerState* state = new BrokerState();
  return *state;
}

void set_tray_refresher(std::function<void(App&)>) {}
void init_broker(App&) {}
void refresh_tray(App&) {}

PresenceChannel& presence_channel() {
  static PresenceChannel* channel = new PresenceChannel();
  return *channel;
}

void start_presence_worker() {}

// Without an installed sender the message is dropped silently. The lock is held through the send,
// so the sender cannot be swapped halfway.
void send_presence(PresenceMsg message) {
  PresenceChannel& ch = PRESENCE_CHANNEL;
  std::lock_guard<std::mutex> lock(ch.sender_mu);
  if (!ch.sender) return;
  if (!ch.sender->send(std::move(message)))
    log::warn(log::DISCORD, "discord: worker is gone; presence updates are being dropped");
}

Status create_boot_window(App& app) {
  WindowSpec spec;
  spec.label = "boot";
  spec.content = WindowContent::local("index.html");
  spec.title = "Quenmar";
  spec.width = 620;
  spec.height = 380;
  spec.resizable = false;
  spec.maximizable = false;
  spec.decorations = false;
  spec.center = true;
  // The same colour as the page body in serve_local_asset: 0x0b is 11 and 0x0d is 13.
  spec.background = Rgba{11, 11, 13, 255};
  spec.drag_drop_handler = false;
  spec.zoom_hotkeys = false;
  return app.create_window(std::move(spec));
}

void start_update_step(App&) {}
void try_launch(App&) {}

// The path is ignored, so the boot window's "index.html" and any other request get the same page.
// The escaped bytes are a UTF-8 ellipsis, which needs the charset tag to show correctly.
AssetResponse serve_local_asset(std::string_view) {
  AssetResponse answer;
  answer.mime = "text/html";
  answer.body =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Quenmar</title>"
      "<body style=\"margin:0;background:#0b0b0d;color:#cfcfd6\"><p>Starting\xE2\x80\xA6</p></body></html>";
  return answer;
}

}  // namespace quenmar
