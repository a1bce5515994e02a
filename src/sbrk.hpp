// The Steam sidecar: finding it, the SBRK frames on its standard input and
// output, and the sidecar thread that serves game-directory and mint requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "channel.hpp"
#include "result.hpp"

namespace quenmar {

inline constexpr std::size_t MAX_PAYLOAD = 4096;

// Ticket bytes, or an error text.
using MintResult = Result<std::string>;

struct MintRequest {
  Sender<MintResult> reply;
  std::string server;
  std::string steamid;
  std::int32_t challenge = 0;
  bool secure = false;
};

struct SetGameDirRequest {
  std::string dir;
};

using SidecarRequest = std::variant<MintRequest, SetGameDirRequest>;

std::optional<std::filesystem::path> find_broker();

}  // namespace quenmar
