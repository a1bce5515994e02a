// The game window: the launch gate, its creation and reveal, fullscreen by
// address and the title bridge.
#include "game.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "boot.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "context.hpp"
#include "deeplink.hpp"
#include "detached_thread.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

// A const at namespace scope has internal linkage by default; extern lets this name refer to a
// definition in another translation unit.
extern const std::string_view PAGE_SCRIPT_TEMPLATE;

namespace {

void spawn_game_thread(std::function<void()> body) {
  spawn_detached(log::GAME, std::move(body));
}

void sleep_really(std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
}

// Waits through the sleep hook, or really sleeps when the hook is empty. Both the reveal watchdog
// and the fullscreen debounce wait through here.
void sleep_hooked(std::chrono::nanoseconds d) {
  auto& sleep = thread_hooks().sleep;
  if (sleep)
    sleep(d);
  else
    sleep_really(d);
}

// A thread that only hands work to the event loop and ends.
void post_from_thread(App& app, std::function<void()> work) {
  // The lambda is mutable because it moves the work out of its own capture. The app is captured by
  // reference and has to outlive the thread.
  spawn_thread([&app, work = std::move(work)]() mutable {
    if (auto st = app.post(std::move(work)); !st)
      log::error(log::GAME, "failed to defer work to the event loop: {}", st.error());
  });
}

void replace_once(std::string& text, std::string_view placeholder, const nlohmann::json& value) {
  auto at = text.find(placeholder);
  if (at == std::string::npos) return;
  text.replace(at, placeholder.size(), value.dump());
}

std::function<bool(const std::string&)> parse_then(App& app, bool (*decide)(App&, const Url&)) {
  return [&app, decide](const std::string& address) {
    auto url = Url::parse(address);
    if (!url) {
      log::debug(log::BRIDGE, "cancelled navigation to unparseable address {}", debug_str(address));
      return false;
    }
    return decide(app, *url);
  };
}

WindowSpec game_window_spec(App& app, std::string start, std::string user_agent,
                            std::shared_ptr<std::atomic<bool>> revealed) {
  auto bridge = std::make_shared<TitleBridge>();
  WindowSpec spec;
  spec.label = "game";
  spec.content = WindowContent::external(std::move(start));
  spec.title = "Quenmar";
  spec.width = 1280;
  spec.height = 720;
  spec.min_width = 1024;
  spec.min_height = 576;
  spec.resizable = true;
  spec.decorations = true;
  spec.center = true;
  spec.visible = false;
  spec.fullscreen = env_switch("MAVO_FULLSCREEN");
  spec.background = Rgba{11, 11, 13, 255};
  spec.user_agent = std::move(user_agent);
  spec.init_script = page_script();
  // The engine's clipboard setting holds for every frame of the page, and
  // lets scripts read without the player's gesture: a frame inside the
  // site's page would read what the site copied. Without it, copying from a
  // gesture and the player's own paste still work.
  spec.clipboard_access = false;
  spec.background_throttling = false;
  spec.drag_drop_handler = false;
  spec.zoom_hotkeys = false;
  spec.on_navigation = parse_then(app, on_game_navigation);
  spec.on_frame_navigation =
      parse_then(app, [](App&, const Url& address) { return on_game_frame_navigation(address); });
  spec.command_scheme = std::string(COMMAND_SCHEME);
  spec.main_frame_hosts = trusted_host_set();
  spec.on_page_load = [&app, revealed](PageLoadEvent event, const std::string& address) {
    on_game_page_load(app, revealed, event, address);
  };
  spec.on_new_window = [&app](const std::string& address) { return on_game_new_window(app, address); };
  spec.on_title_changed = [&app, bridge](const std::string& title) {
    if (auto game = app.get_window("game")) on_title_changed(*game, *bridge, title);
  };
  spec.on_microphone_request = is_bridge_document;
  spec.on_download = [&app](const std::string& address, const std::optional<std::string>& document) {
    on_game_download(app, address, document);
  };
  return spec;
}

// Shows the failure on the boot page, which offers to try again.
void push_launch_error(App& app, const std::string& error) {
  const std::string message = "Could not create the game window: " + error;
  auto boot = app.get_window("boot");
  if (!boot) {
    log::error(log::BOOT, "boot window is gone; error was: {}", message);
    return;
  }
  if (auto st = boot->eval(boot_script("error", message)); !st)
    log::error(log::BOOT, "failed to push error to the splash: {}", st.error());
}

// The document a title came from, as far as joining the parts of a command
// goes: one value per document. The committed document's generation changes
// with every new document, and stays through the address changes a document
// makes itself (history entries it pushes).
std::string title_document(const CommittedDocument& document) {
  return std::to_string(document.generation);
}

// The command a title carries: a whole command at once, a command sent in
// parts once its last part is in. Parts that do not fit together give
// nothing, with one record for the command they belonged to.
std::optional<std::string> title_command(TitleBridge& bridge, const CommittedDocument& document,
                                         std::string_view command_text) {
  constexpr std::string_view dropped = "ignoring title bridge command sent in parts - {}";
  if (!command_text.starts_with(TITLE_PART_MARK)) {
    if (auto lost = bridge.parts.interrupt()) log::warn(log::GAME, dropped, *lost);
    return std::string(command_text);
  }
  auto joined = bridge.parts.add(title_document(document), command_text.substr(TITLE_PART_MARK.size()));
  if (!joined) {
    log::warn(log::GAME, dropped, joined.error());
    return std::nullopt;
  }
  return std::move(*joined);
}

void apply_fullscreen(App& app, bool fullscreen) {
  auto game = app.get_window("game");
  if (!game) return;
  auto current = game->is_fullscreen();
  // A failed query counts as windowed: a request to enter fullscreen then goes ahead, and one to
  // leave does nothing.
  if ((current.ok() && *current) == fullscreen) return;
  log::info(log::GAME, "{} fullscreen", fullscreen ? "entering" : "leaving");
  if (auto st = game->set_fullscreen(fullscreen); !st)
    log::error(log::GAME, "set_fullscreen({}) failed: {}", fullscreen, st.error());
}

}  // namespace

// The hooks are built on the first call and handed out by mutable reference. No lock guards them,
// so replace them before any thread that reads them starts.
ThreadHooks& thread_hooks() {
  static ThreadHooks hooks{spawn_game_thread, sleep_really};
  return hooks;
}

void spawn_thread(std::function<void()> body) {
  auto& spawn = thread_hooks().spawn;
  if (spawn)
    spawn(std::move(body));
  else
    spawn_game_thread(std::move(body));
}

std::string page_script() {
  static const std::string filled = [] {
    std::string text(PAGE_SCRIPT_TEMPLATE);
    replace_once(text, "__MAVO_VERSION__", std::string(version_text()));
    replace_once(text, "__MAVO_PLATFORM__", "linux");
    replace_once(text, "__MAVO_MARK__", std::string(TITLE_MARKER));
    replace_once(text, "__MAVO_PART_MARK__", std::string(TITLE_PART_MARK));
    replace_once(text, "__MAVO_TITLE_UNITS__", TITLE_LIMIT_UNITS);
    replace_once(text, "__MAVO_LONGEST_COMMAND__", LONGEST_COMMAND_UNITS);
    return text;
  }();
  return filled;
}

// A reported agent that is missing or blank falls back to the built-in one: "  " trims to nothing
// and leaves the base as it was. The base may be a view into the reported string, which lives
// until the result is formatted.
std::string compose_user_agent(const std::optional<std::string>& reported) {
  std::string_view base = BUILTIN_USER_AGENT;
  if (reported) {
    std::string_view trimmed = trim_ws(*reported);
    if (!trimmed.empty()) base = trimmed;
  }
  return fmt::format("{} QuenmarDesktop/{}", base, version_text());
}

// Passes when both flags are set, so whichever of the two steps finishes last can open the gate.
// It may pass more than once; launch sorts out the repeats.
void try_launch(App& app) {
  AppState& state = app.state();
  if (!state.boot_ready.load() || !state.updates_done.load()) return;
  std::optional<std::string> reported;
  {
    // Held just for the copy, so the lock is free again before the launch is handed on.
    std::lock_guard<std::mutex> lock(state.reported_user_agent_mu);
    reported = state.reported_user_agent;
  }
  post_from_thread(app, [&app, reported] { launch(app, reported); });
}

void launch(App& app, std::optional<std::string> reported) {
  boot_push(app, "Starting…");
  // The exchange lets one call through to create the window, even if two arrive together. A later
  // call sends a pending link to the existing window, and does nothing more when there is none.
  if (app.state().launched.exchange(true)) {
    log::debug(log::GAME, "launch() called again; routing into the existing window");
    if (auto link = take_pending_link(app.state())) navigate_to_link(app, *link);
    return;
  }
  std::string user_agent = compose_user_agent(reported);
  log::info(log::GAME, "game window user agent: {}", user_agent);
  // Taking the link here also covers one that arrived before the window existed: it becomes part
  // of the start address.
  std::string start = play_url(take_pending_link(app.state())).href();
  log::info(log::GAME, "loading {}", start);
  // Shared by the page load handler and the watchdog; whichever sets it first requests the reveal.
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  if (auto st = app.create_window(game_window_spec(app, start, std::move(user_agent), revealed)); !st) {
    log::error(log::GAME, "failed to create the game window: {}", st.error());
    push_launch_error(app, st.error());
    return;
  }
  // Started after creation has succeeded, so a failed launch leaves the boot window up with its
  // error instead of having it closed by the timeout.
  spawn_thread([&app, revealed] { reveal_watchdog(app, revealed); });
}

void request_reveal(App& app) {
  post_from_thread(app, [&app] { reveal_game(app); });
}

void reveal_game(App& app) {
  // The game window is shown before the boot window closes, so there is no gap between the two.
  // Either may be missing.
  if (auto game = app.get_window("game")) {
    (void)game->show();
    (void)game->focus();
  }
  if (auto boot = app.get_window("boot")) (void)boot->close();
}

void reveal_watchdog(App& app, std::shared_ptr<std::atomic<bool>> revealed) {
  sleep_hooked(REVEAL_TIMEOUT);
  // A true value means that a finished page load got here first and has already asked for the
  // reveal.
  if (revealed->exchange(true)) return;
  log::warn(log::GAME, "no page load after {}s - revealing the window anyway", REVEAL_TIMEOUT.count());
  request_reveal(app);
}

void on_game_page_load(App& app, const std::shared_ptr<std::atomic<bool>>& revealed, PageLoadEvent event,
                       const std::string& address) {
  if (event != PageLoadEvent::Finished) return;
  log::info(log::GAME, "page load finished: {}", address);
  // Later page loads find the flag set, so moving between pages does not show and focus the window
  // again.
  if (!revealed->exchange(true)) request_reveal(app);
}

bool on_game_new_window(App& app, const std::string& address) {
  open_external(app, address);
  return false;
}

void on_game_download(App& app, const std::string& address, const std::optional<std::string>& document) {
  auto url = Url::parse(address);
  const bool web = url && (url->scheme() == "http" || url->scheme() == "https");
  if (!web || !document || !is_bridge_document(*document)) {
    log::warn(log::GAME, "dropped a download that the site's own document did not start: {}",
              cut_for_record(address));
    return;
  }
  log::warn(log::GAME, "cancelled a download in the game window: {}", cut_for_record(address));
  open_external(app, address);
}

void set_fullscreen_from_nav(App& app, bool fullscreen) {
  post_from_thread(app, [&app, fullscreen] { apply_fullscreen(app, fullscreen); });
}

// Leaves fullscreen if no newer navigation came during the wait. Called with generation 7, it does
// nothing when the counter stands at 8 after the 700 ms.
void fullscreen_debounce(App& app, std::uint64_t generation) {
  sleep_hooked(FULLSCREEN_DEBOUNCE);
  if (app.state().nav_generation.load() == generation) set_fullscreen_from_nav(app, false);
}

bool is_bridge_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string document = ascii_lower(host);
  // Compares in lower case against the configured origin's host, or the apex host when the origin
  // has none. Trailing dots were removed from the argument above, so a fully qualified spelling
  // matches too.
  const std::string site = ascii_lower(origin_url().host().value_or(std::string(APEX_HOST)));
  if (document == site) return true;
  // With the product's own site only its two front hosts may command; other
  // sub-domains may be shown, but not drive the client.
  if (site == APEX_HOST || site == WWW_HOST) return document == APEX_HOST || document == WWW_HOST;
  // For any other configured site just the exact host matches, which the first comparison has
  // already settled.
  return false;
}

// Only the site's own front document may command the client or listen:
// neither a document the page made itself nor a frame's host decides it.
// Its whole origin counts, since anyone on the path answers plain http, and
// another port of the host may be another program.
bool is_bridge_document(const std::string& document_address) {
  auto url = Url::parse(document_address);
  if (!url) return false;
  const Url site = origin_url();
  auto host = url->host();
  return (url->scheme() == "http" || url->scheme() == "https") && url->scheme() == site.scheme() &&
         url->port() == site.port() && host && is_bridge_host(*host);
}

void on_title_changed(Window& window, TitleBridge& bridge, const std::string& title) {
  if (title.size() < TITLE_MARKER.size() ||
      std::string_view(title).substr(0, TITLE_MARKER.size()) != TITLE_MARKER)
    return;
  const std::string_view title_text = std::string_view(title).substr(TITLE_MARKER.size());
  auto committed = window.committed_document();
  if (!committed || !is_bridge_document(committed->address)) {
    log::warn(log::GAME, "ignoring title bridge command from untrusted document origin");
    return;
  }
  // The web view cuts longer titles without a sign, so a title at the limit
  // may have lost its tail: a shortened pairing token or link would pass
  // for a whole one. The command it was a part of is lost with it.
  if (utf16_units(title) >= TITLE_LIMIT_UNITS) {
    if (title_text.starts_with(TITLE_PART_MARK)) bridge.parts.abandon(title_document(*committed));
    log::warn(
        log::GAME,
        "ignoring title bridge command at the web view's title limit of {} code units - it may be cut short",
        TITLE_LIMIT_UNITS);
    return;
  }
  const auto command_text = title_command(bridge, *committed, title_text);
  if (!command_text) return;
  auto command = Url::parse(std::string(COMMAND_SCHEME) + "://" + *command_text);
  if (!command) {
    log::warn(log::GAME, "unparseable title command {}: {}", debug_str(*command_text), command.error());
    return;
  }
  dispatch_command(window.app(), *command);
}

}  // namespace quenmar
