#include "steam.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "log.hpp"
#include "posix_io.hpp"
#include "text.hpp"

namespace quenmar {

namespace fs = std::filesystem;

namespace {

struct TrayRefresher {
  std::mutex mu;
  std::function<void(App&)> refresh;
};

// Both live until the process ends: the link's detached threads may still
// use them while static objects are being destroyed at exit.
TrayRefresher& tray_refresher() {
  static auto* refresher = new TrayRefresher;
  return *refresher;
}

// Serialises the two writers of the token file (page pairing on the main
// thread, token rotation on the relay thread) and the deletion.
std::mutex& token_file_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::optional<fs::path> copy_token_path() {
  std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
  return BROKER_STATE.token_path;
}

}  // namespace

BrokerState& broker_state() {
  static auto* state = new BrokerState;
  return *state;
}

void set_tray_refresher(std::function<void(App&)> refresher) {
  std::lock_guard<std::mutex> lock(tray_refresher().mu);
  tray_refresher().refresh = std::move(refresher);
}

void refresh_tray_if_installed(App& app) {
  std::function<void(App&)> refresh;
  {
    // The function is copied under the lock and called after it is released, so a slow refresher
    // does not block set_tray_refresher() and one that calls it cannot deadlock.
    std::lock_guard<std::mutex> lock(tray_refresher().mu);
    refresh = tray_refresher().refresh;
  }
  if (refresh) refresh(app);
}

std::optional<std::string> read_stored_token(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  auto token = trim_ws(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void init_broker(App& app) {
  std::optional<fs::path> path;
  if (auto dir = app.config_dir()) path = *dir / TOKEN_FILE_NAME;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
    BROKER_STATE.token_path = path;
  }
  // A client killed while it replaced the token file leaves a whole copy of
  // a token beside it; nothing else would ever remove it.
  if (path) {
    std::lock_guard<std::mutex> lock(token_file_mu());
    remove_replacement_leftovers(*path);
  }
  if (!find_broker()) {
    log::info(log::STEAM, "no steam-broker sidecar bundled - Steam-authed servers will not be joinable");
    return;
  }
  std::optional<std::string> stored;
  if (path) stored = read_stored_token(*path);
  if (!stored) {
    log::info(log::STEAM, "steam broker: not paired yet (the game page pairs it on sign-in)");
    return;
  }
  log::info(log::STEAM, "steam broker: resuming a stored pairing");
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    BROKER_STATE.pairing_token = std::move(stored);
  }
  start_broker(app);
}

void accept_pairing_token(App& app, const std::string& token) {
  if (token.empty() || token.size() > MAX_PAGE_TOKEN_BYTES) {
    log::warn(log::STEAM, "steam broker: ignoring an implausible pairing token");
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    // An empty optional differs from every string, so a first pairing is written to the file. The
    // same token sent again skips the write but still reaches start_broker().
    changed = BROKER_STATE.pairing_token != token;
    BROKER_STATE.pairing_token = token;
  }
  if (changed) persist_token(token);
  log::info(log::STEAM, "steam broker: pairing token received ({} bytes)", token.size());
  start_broker(app);
}

void persist_token(const std::string& token) {
  auto path = copy_token_path();
  // Without a configuration directory the token lives in memory only and is gone after this run.
  if (!path) return;
  std::lock_guard<std::mutex> lock(token_file_mu());
  // A failure to create the directory is not reported here; the write that follows then fails and
  // logs the reason.
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  if (auto written = replace_file_private(*path, token); !written)
    log::warn(log::STEAM, "steam broker: could not persist the pairing token: {}", written.error());
}

void forget_pairing() {
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    BROKER_STATE.pairing_token.reset();
  }
  auto path = copy_token_path();
  if (!path) return;
  std::lock_guard<std::mutex> lock(token_file_mu());
  std::error_code ignored;
  fs::remove(*path, ignored);
  remove_replacement_leftovers(*path);
}

void send_to_broker(const std::string& dir) {
  std::optional<Sender<SidecarRequest>> sender;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
    sender = BROKER_STATE.sidecar_sender;
  }
  // With no sender installed the directory is dropped, not queued for a later sidecar.
  if (sender) sender->send(SetGameDirRequest{dir});
}

}  // namespace quenmar
