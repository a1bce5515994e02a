// The game window: the launch gate, creation, reveal, fullscreen by
// address, and the title bridge that carries the page's commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "title_parts.hpp"

namespace quenmar {

inline constexpr std::string_view BUILTIN_USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
inline constexpr std::string_view TITLE_MARKER = "mavocmd:";

// The most of a document title, in UTF-16 code units, that the web view
// reports; it drops the rest.
inline constexpr std::size_t TITLE_LIMIT_UNITS = 1000;

inline constexpr std::chrono::seconds REVEAL_TIMEOUT{45};
inline constexpr std::chrono::milliseconds FULLSCREEN_DEBOUNCE{700};

// How the game window's short-lived threads start and wait. The client
// starts detached threads that really sleep; tests swap in their own so that
// the reveal watchdog and the fullscreen debounce run without real time.
struct ThreadHooks {
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
ThreadHooks& thread_hooks();
// Runs the body on a new thread through the hooks; a thread that cannot be
// started ends the process.
void spawn_thread(std::function<void()> body);

// The injected page script with its three values filled in.
std::string page_script();
std::string compose_user_agent(const std::optional<std::string>& reported);

void try_launch(App& app);
void launch(App& app, std::optional<std::string> reported);
void request_reveal(App& app);
void reveal_game(App& app);
void reveal_watchdog(App& app, std::shared_ptr<std::atomic<bool>> revealed);
void on_game_page_load(App& app, const std::shared_ptr<std::atomic<bool>>& revealed, PageLoadEvent event,
                       const std::string& address);
bool on_game_new_window(App& app, const std::string& address);
// A download the shell cancelled in the game window. `document` is the
// committed main-frame document when the download is that frame's own,
// none when it came from a frame or from where the shell cannot tell: only
// the site's own document's http and https downloads go to the player's
// browser.
void on_game_download(App& app, const std::string& address, const std::optional<std::string>& document);
void set_fullscreen_from_nav(App& app, bool fullscreen);
void fullscreen_debounce(App& app, std::uint64_t generation);

// What the game window's title bridge keeps from one title change to the
// next: the parts of a long command.
struct TitleBridge {
  TitleParts parts;
};

bool is_bridge_host(std::string_view host);
// Whether the document at the address is one of the site's front pages:
// the origin's scheme and port, and a host that is_bridge_host takes.
bool is_bridge_document(const std::string& document_address);
void on_title_changed(Window& window, TitleBridge& bridge, const std::string& title);

}  // namespace quenmar
