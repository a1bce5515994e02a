// A deep link: the game server to join and, optionally, the game directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenmar {

inline constexpr std::string_view MOD_FERRO = "ferro";
inline constexpr std::string_view MOD_LUMBRA = "lumbra";

struct DeepLink {
  std::string server;                // normalised "host:port"
  std::optional<std::string_view> mod;  // refers to MOD_FERRO or MOD_LUMBRA

  bool operator==(const DeepLink& o) const { return server == o.server && mod == o.mod; }
};

// "{server} ({mod})" with a mod, the bare server without.
inline std::string display(const DeepLink& link) {
  if (!link.mod) return link.server;
  return link.server + " (" + std::string(*link.mod) + ")";
}

}  // namespace quenmar
