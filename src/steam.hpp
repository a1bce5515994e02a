// The Steam broker link: shared state, the pairing token and its file, and
// the relay to the site's backend.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "channel.hpp"
#include "sbrk.hpp"

namespace quenmar {

struct BrokerState {
  std::mutex pairing_token_mu;
  std::optional<std::string> pairing_token;
  std::mutex token_path_mu;
  std::optional<std::filesystem::path> token_path;
  std::mutex sidecar_sender_mu;
  std::optional<Sender<SidecarRequest>> sidecar_sender;

  std::atomic<bool> relay_live{false};
  std::atomic<bool> steam_connected{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> no_sidecar_logged{false};
};

// Created on first use; lives until the process ends.
BrokerState& broker_state();
#define BROKER_STATE (::quenmar::broker_state())

// The tray refresh that the backend's "ready" asks for; installed at start-up
// by the shell modules, so that this link needs nothing above it.
void set_tray_refresher(std::function<void(App&)> refresher);
// Runs the installed refresher; nothing when none is installed.
void refresh_tray_if_installed(App& app);

inline constexpr std::string_view TOKEN_FILE_NAME = "steam-broker.token";
inline constexpr std::size_t MAX_PAGE_TOKEN_BYTES = 4096;

// The stored token: the file's UTF-8 text with white space trimmed from both
// ends; nothing when it cannot be read, is not UTF-8 or is blank.
std::optional<std::string> read_stored_token(const std::filesystem::path& path);

void init_broker(App& app);
void accept_pairing_token(App& app, const std::string& token);
void persist_token(const std::string& token);
void forget_pairing();
void send_to_broker(const std::string& dir);
void start_broker(App& app);

}  // namespace quenmar
