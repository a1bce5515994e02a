// The presence worker: one thread that owns the connection to Discord and
// keeps the activity shown there equal to the card the client wants, paced,
// hidden and reconnected. Its clock, its connection and its wait for
// messages are injected so that the pacing can be tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "channel.hpp"
#include "discord.hpp"
#include "result.hpp"

namespace quenmar::presence {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds RECONNECT_PERIOD{30};
inline constexpr std::chrono::seconds UPDATE_SPACING{15};
inline constexpr std::chrono::seconds IDLE_DEADLINE{3600};
inline constexpr std::chrono::milliseconds MINIMUM_WAIT{50};

inline constexpr const char* THREAD_NAME = "discord-presence";

// One live connection to Discord, handshake done.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Status write_frame(std::uint32_t op, const nlohmann::json& payload) = 0;
  virtual Result<nlohmann::json> read_frame() = 0;
  // The close frame (a failure ignored), then the socket shut down both ways.
  virtual void close() = 0;
};

struct WorkerEnv {
  std::function<Instant()> now;
  // Finds Discord, connects and completes the handshake.
  std::function<Result<std::unique_ptr<Connection>>(const std::string& app_id)> connect;
  // One message, a time-out at the deadline, or the news that every sender is gone.
  std::function<Received<PresenceMsg>(Instant deadline)> wait_message;
};

// The activity object of a set, member by member as Discord reads it.
nlohmann::json activity_json(const PresenceCard& card);
// A SET_ACTIVITY command: a set of the card, or a clear when there is none.
nlohmann::json activity_command(const PresenceCard* card, const std::string& nonce, std::int64_t pid);

class Worker {
 public:
  Worker(std::string app_id, WorkerEnv env);
  // Passes until Shutdown has been handled or the channel has closed.
  void run();

  void sync_activity(bool force);
  void connection_lost(const std::string& reason);

 private:
  void connection_step();
  Instant deadline() const;
  void apply(PresenceMsg message);
  void shutdown(Sender<std::monostate> ack);
  const PresenceCard* effective() const;
  bool shows_effective() const;
  bool exchange(const PresenceCard* card);

  std::string app_id_;
  WorkerEnv env_;
  std::unique_ptr<Connection> connection_;
  std::optional<PresenceCard> wanted_;
  std::optional<PresenceCard> last_sent_;
  Instant next_connect_at_;
  std::optional<Instant> last_sent_at_;
  bool connected_ = false;
  bool page_cleared_ = false;
  bool hidden_ = false;
};

// The production connection: our IPC client, with the socket searched in
// the directories that `env` names.
Result<std::unique_ptr<Connection>> connect_to_discord(
    const std::string& app_id, const std::function<std::optional<std::string>(const char*)>& env);

// The body of the worker thread, on the real clock and the real Discord socket.
void presence_worker(std::string app_id, Receiver<PresenceMsg> receiver);

}  // namespace quenmar::presence
