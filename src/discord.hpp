// Discord Rich Presence: cards, the presence worker and its channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

namespace presence {
struct PageCard { PresenceCard card; };
struct RouteCard { PresenceCard card; };
struct Clear {};
struct Resume {};
struct Visible { bool visible; };
struct Shutdown { Sender<std::monostate> ack; };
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

}  // namespace quenmar
