/*
 * Carries out commands that pages send as addresses, with the group in the host, the action in the
 * path and the arguments in the query. dispatch_command finds the matching row of one table and
 * runs its handler, which reads its arguments through the query helpers. Most work belonging to
 * other modules goes through a shared, replaceable set of functions, command_handoffs. Missing
 * windows and absent arguments mostly end a command quietly, while unknown commands are logged.
 */
#include "bridge.hpp"

#include <charconv>

#include "config.hpp"
#include "context.hpp"
#include "game.hpp"
#include "log.hpp"
#include "steam.hpp"
#include "tray.hpp"

namespace quenmar {

namespace {

// Keys whose capability the game needs; anything but "true" degrades it.
constexpr std::string_view REQUIRED_CAPABILITIES[] = {"sab", "wasm", "webgl2", "worklet", "isolated"};

std::string group_of(const Url& command) {
  // A command without a host gets an empty group, which matches no row.
  return command.host().value_or("");
}

std::string action_of(const Url& command) {
  std::string path = command.path();
  // Leading slashes are dropped, however many; a trailing one stays, so "/quit" gives "quit" but
  // "/quit/" gives "quit/", which no row has.
  std::size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

QueryPairs pairs_of(const Url& command) {
  auto query = command.query();
  return query ? form_urlencoded_parse(*query) : QueryPairs{};
}

// A whole decimal number: optional sign, digits, fraction and exponent.
// Words such as "inf" or "nan" and any surrounding text make it fail.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars would accept "inf" and "nan" by itself; this character check is what rejects them.
  if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  // from_chars takes no leading plus, so it is removed here. The minus check then stops "+-5" from
  // being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "1.5-2" stops at the second sign and yields nothing, as
  // does an out-of-range value such as "1e999".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void app_fullscreen(App& app, const Url& command) {
  std::string mode = query_value(command, "mode").value_or("toggle");
  auto window = app.get_window("game");
  if (!window) return;
  bool want = true;
  if (mode == "off") {
    want = false;
  } else if (mode != "on") {
    auto current = window->is_fullscreen();
    // Any mode other than "on" or "off" toggles. If the current state cannot be read, the window
    // goes to fullscreen.
    want = current ? !*current : true;
  }
  if (auto st = window->set_fullscreen(want); !st)
    log::error(log::BRIDGE, "set_fullscreen({}) failed: {}", want ? "true" : "false", st.error());
}

// While the Steam relay runs the client stays resident: quitting from the
// page only hides the game window to the tray.
void app_quit(App& app) {
  // Checked before the relay, so that once quitting is set a live relay no longer keeps the client
  // running.
  if (BROKER_STATE.quitting.load()) {
    app.exit(0);
    return;
  }
  if (!BROKER_STATE.relay_live.load()) {
    app.exit(0);
    return;
  }
  // A missing game window does not stop the rest: presence is still marked not visible and the
  // tray refreshed.
  if (auto window = app.get_window("game")) (void)window->hide();
  command_handoffs().send_presence(presence::Visible{false});
  command_handoffs().refresh_tray(app);
  log::info(log::BRIDGE, "quit requested while the Steam relay is live - hiding to the tray");
}

void app_diag(const Url& command) {
  std::string report;
  for (const auto& pair : collect_query_pairs(command)) {
    if (!report.empty()) report += ' ';
    report += pair;
  }
  log::info(log::BRIDGE, "webview capabilities: {}", report);

  auto med = query_number(command, "raf_med_ms");
  auto p99 = query_number(command, "raf_p99_ms");
  // Warns from one and a half times the median: with a median of 16 ms, a p99 of 24 warns and 23
  // does not. The check for a positive median keeps 0 and 0 from counting as uneven; an absent or
  // malformed number skips the test.
  if (med && p99 && *med > 0 && *p99 >= 1.5 * *med)
    log::warn(log::BRIDGE,
              "frame pacing is uneven: p99 {:.2f} ms vs median {:.2f} ms - the panel is skipping refresh "
              "intervals even if raf_fps looks right (try MAVO_QUEUED_FRAMES=off / 2 to A/B the swap-chain "
              "setting)",
              *p99, *med);

  // Walks every pair, so a repeated key is judged each time, unlike query_value, which takes the
  // first. Values must match exactly: "1" for a required capability counts as missing.
  for (const auto& [key, value] : pairs_of(command)) {
    bool required = false;
    for (auto k : REQUIRED_CAPABILITIES) required = required || key == k;
    if (required && value != "true")
      log::warn(log::BRIDGE,
                "webview is MISSING {} - the game will fall back or degrade (audio needs "
                "sab+isolated+worklet; rendering needs webgl2)",
                key);
    if (key == "mic" && value != "granted")
      log::warn(log::BRIDGE,
                "microphone permission is '{}', expected 'granted' - the media-capture auto-grant did not "
                "take effect, so voice chat will prompt the player mid-game",
                value);
  }
}

void boot_ready(App& app, const Url& command) {
  if (auto sitever = query_value(command, "sitever")) {
    std::string version = version_text();
    if (*sitever == version)
      log::info(log::BRIDGE, "version {} (matches the live changelog)", version);
    else
      log::warn(log::BRIDGE, "version mismatch: this build is {}, the site is on {}", version, *sitever);
  }
  AppState& state = app.state();
  if (auto ua = query_value(command, "ua")) {
    // The lock guards only the stored user agent and is released at the end of this block, before
    // try_launch runs.
    std::lock_guard<std::mutex> lock(state.reported_user_agent_mu);
    state.reported_user_agent = std::move(*ua);
  }
  // Set after the user agent and before try_launch, so both are in place when the launch is tried.
  // The previous value is ignored: a second ready command tries the launch again.
  state.boot_ready.exchange(true);
  command_handoffs().try_launch(app);
}

void with_window(App& app, std::string_view label, Status (Window::*operation)()) {
  // The member pointer still calls the virtual override of the actual window. Both a missing
  // window and a failed operation are ignored.
  if (auto window = app.get_window(label)) (void)((*window).*operation)();
}

// Hands the first value of the key to `use`; an absent key ends the command silently.
template <class Use>
void with_value(const Url& command, std::string_view key, Use use) {
  if (auto value = query_value(command, key)) use(*value);
}

CommandHandoffs& hand() {
  return command_handoffs();
}

struct Command {
  std::string_view group;
  std::string_view action;
  // A plain function pointer, which lets the table be constexpr; lambdas in it must therefore
  // capture nothing.
  void (*run)(App& app, const Url& command);
};

// The one table of page commands, whichever window or channel they come from.
constexpr Command COMMANDS[] = {
    {"app", "fullscreen", app_fullscreen},
    {"app", "minimize", [](App& app, const Url&) { with_window(app, "game", &Window::minimize); }},
    {"app", "quit", [](App& app, const Url&) { app_quit(app); }},
    {"app", "open",
     [](App& app, const Url& c) {
       // with_value calls the inner lambda before it returns, so capturing app by reference is
       // enough.
       with_value(c, "url", [&](const std::string& v) { hand().open_external(app, v); });
     }},
    {"app", "diag", [](App&, const Url& c) { app_diag(c); }},
    {"boot", "ready", boot_ready},
    {"boot", "quit", [](App& app, const Url&) { app.exit(0); }},
    {"boot", "minimize", [](App& app, const Url&) { with_window(app, "boot", &Window::minimize); }},
    {"boot", "drag", [](App& app, const Url&) { with_window(app, "boot", &Window::start_dragging); }},
    {"boot", "browser", [](App& app, const Url&) { hand().open_external(app, origin()); }},
    {"steam", "pair",
     [](App& app, const Url& c) {
       with_value(c, "token", [&](const std::string& v) { hand().accept_pairing_token(app, v); });
     }},
    {"steam", "gamedir",
     [](App&, const Url& c) { with_value(c, "g", [](const std::string& v) { hand().send_to_broker(v); }); }},
    {"presence", "set",
     [](App&, const Url& c) { with_value(c, "p", [](const std::string& v) { hand().set_page_card(v); }); }},
    {"presence", "clear", [](App&, const Url&) { hand().send_presence(presence::Clear{}); }},
    {"presence", "resume", [](App&, const Url&) { hand().send_presence(presence::Resume{}); }},
};

}  // namespace

std::optional<std::string> query_value(const Url& command, std::string_view key) {
  // The first match wins: "mode=on&mode=off" gives "on". A key with an empty value gives an empty
  // string, not nothing. Moving the value out is fine because the pairs are a temporary list.
  for (auto& [k, v] : pairs_of(command))
    if (k == key) return std::move(v);
  return std::nullopt;
}

std::optional<double> query_number(const Url& command, std::string_view key) {
  auto value = query_value(command, key);
  // An absent key and a malformed number look the same to the caller.
  return value ? parse_decimal(*value) : std::nullopt;
}

std::vector<std::string> collect_query_pairs(const Url& command) {
  std::vector<std::string> out;
  // Pairs keep their query order and duplicates, in decoded form: "b=x%20y" comes out as "b=x y".
  for (const auto& [k, v] : pairs_of(command)) out.push_back(k + "=" + v);
  return out;
}

CommandHandoffs default_command_handoffs() {
  // Filled by position, so the order must follow the members of CommandHandoffs. try_launch and
  // refresh_tray take the same arguments, so swapping them could go unnoticed by the compiler.
  return CommandHandoffs{
      [](App& app, std::string_view url) { open_external(app, url); },
      [](App& app) { try_launch(app); },
      [](App& app) { refresh_tray(app); },
      [](App& app, const std::string& token) { accept_pairing_token(app, token); },
      [](const std::string& dir) { send_to_broker(dir); },
      [](std::string_view payload) { set_page_card(payload); },
      [](PresenceMsg message) { send_presence(std::move(message)); },
  };
}

CommandHandoffs& command_handoffs() {
  // Built on the first call and shared from then on. Callers get a reference, so a replaced
  // function is used by later commands.
  static CommandHandoffs handoffs = default_command_handoffs();
  return handoffs;
}

void dispatch_command(App& app, const Url& command) {
  std::string group = group_of(command), action = action_of(command);
  // Logs only group and action, since the query can hold a pairing token.
  log::debug(log::BRIDGE, "bridge command {}/{}", group, action);
  for (const auto& row : COMMANDS) {
    if (row.group == group && row.action == action) {
      row.run(app, command);
      return;
    }
  }
  log::warn(log::BRIDGE, "unknown bridge command: {}", command.href());
}

}  // namespace quenmar
