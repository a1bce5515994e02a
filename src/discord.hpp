// Discord Rich Presence: cards, the presence worker and its channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "result.hpp"

namespace quenmar {

struct PresenceCard {
  std::string details;
  std::string state;
  std::string large_image;
  std::string large_text;
  std::string small_image;
  std::string small_text;
  std::optional<std::string> join_url;
  std::int64_t start = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> party;  // size, maximum
};

bool card_eq(const PresenceCard& a, const PresenceCard& b);
PresenceCard default_card();
void set_page_card(std::string_view payload);


// The checks of set_page_card without the warning and the send: the card, or
// the error text of the first rule the payload breaks.
Result<PresenceCard> parse_page_card(std::string_view payload);
// A string member trimmed and cut to 128 characters; empty for any other type.
std::string card_text(const nlohmann::json& object, std::string_view key);
// An asset key, an https address on a trusted host, or empty; else an error text.
Result<std::string> card_image(const nlohmann::json& object, std::string_view key);

namespace presence {
struct PageCard {
  PresenceCard card;
};
struct RouteCard {
  PresenceCard card;
};
struct Clear {};
struct Resume {};
struct Visible {
  bool visible;
};
struct Shutdown {
  Sender<std::monostate> ack;
};
}  // namespace presence

using PresenceMsg = std::variant<presence::PageCard, presence::RouteCard, presence::Clear, presence::Resume,
                                 presence::Visible, presence::Shutdown>;

struct PresenceChannel {
  std::mutex sender_mu;
  std::optional<Sender<PresenceMsg>> sender;
  std::atomic<bool> worker_started{false};
};

PresenceChannel& presence_channel();
#define PRESENCE_CHANNEL (::quenmar::presence_channel())

void start_presence_worker();
void send_presence(PresenceMsg message);

// The exit handling: when the worker was started, sends it Shutdown and waits
// for the acknowledgement, a disconnection or the time limit, whichever
// comes first.
inline constexpr std::chrono::milliseconds PRESENCE_SHUTDOWN_WAIT{1500};
void shutdown_presence_worker(std::chrono::steady_clock::duration limit = PRESENCE_SHUTDOWN_WAIT);

}  // namespace quenmar
