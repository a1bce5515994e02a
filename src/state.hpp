// The shell's one managed record, shared by start-up, the launch gate, the
// page commands, deep-link routing, navigation and the update step.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "deeplink_types.hpp"

namespace quenmar {

struct AppState {
  // Each mutex guards its own field only; no code holds both at once.
  std::mutex reported_user_agent_mu;
  std::optional<std::string> reported_user_agent;

  std::mutex pending_link_mu;
  std::optional<DeepLink> pending_link;

  std::atomic<std::uint64_t> nav_generation{0};

  // These only ever go from false to true, by exchange.
  std::atomic<bool> launched{false};
  std::atomic<bool> boot_ready{false};
  std::atomic<bool> updates_done{false};
};

}  // namespace quenmar
