#include "presence.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "discord_ipc.hpp"
#include "log.hpp"
#include "text.hpp"

namespace quenmar {

PresenceChannel& presence_channel() {
  // Never destroyed: a detached worker and late senders may still use it
  // while static objects are torn down at exit.
  static PresenceChannel* const INSTANCE = new PresenceChannel();
  return *INSTANCE;
}

namespace presence {

using nlohmann::json;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang 14, which does not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool same_card(const PresenceCard* a, const std::optional<PresenceCard>& b) {
  if (!a || !b) return !a && !b;
  return card_eq(*a, *b);
}

// "null" when Discord gave no reason, which is how a rejection reads in the log.
std::string rejection_text(const json& reply) {
  auto data = reply.find("data");
  if (data == reply.end()) return "null";
  return discord_ipc::to_wire(*data);
}

bool is_rejection(const json& reply) {
  if (!reply.is_object()) return false;
  auto evt = reply.find("evt");
  return evt != reply.end() && evt->is_string() && evt->get_ref<const std::string&>() == "ERROR";
}

class IpcConnection : public Connection {
 public:
  explicit IpcConnection(discord_ipc::Client client) : client_(std::move(client)) {}
  Status write_frame(std::uint32_t op, const json& payload) override {
    return client_.write_frame(op, payload);
  }
  Result<json> read_frame() override { return client_.read_frame(); }
  void close() override { client_.close(); }

 private:
  discord_ipc::Client client_;
};

}  // namespace

Result<std::unique_ptr<Connection>> connect_to_discord(
    const std::string& app_id, const std::function<std::optional<std::string>(const char*)>& env) {
  auto client = discord_ipc::Client::connect(app_id, env);
  if (!client) return err(client.error());
  return std::unique_ptr<Connection>(std::make_unique<IpcConnection>(std::move(*client)));
}

json activity_json(const PresenceCard& card) {
  json assets = json::object();
  if (!card.large_image.empty()) assets["large_image"] = card.large_image;
  if (!card.large_text.empty()) assets["large_text"] = card.large_text;
  if (!card.small_image.empty()) assets["small_image"] = card.small_image;
  if (!card.small_text.empty()) assets["small_text"] = card.small_text;
  json activity = json::object();
  activity["assets"] = std::move(assets);
  if (card.join_url)
    activity["buttons"] = json::array({json{{"label", "Join server"}, {"url", *card.join_url}}});
  if (!card.details.empty()) activity["details"] = card.details;
  if (card.party) activity["party"] = json{{"size", json::array({card.party->first, card.party->second})}};
  if (!card.state.empty()) activity["state"] = card.state;
  if (card.start > 0) activity["timestamps"] = json{{"start", card.start}};
  return activity;
}

json activity_command(const PresenceCard* card, const std::string& nonce, std::int64_t pid) {
  json args = json::object();
  args["activity"] = card ? activity_json(*card) : json(nullptr);
  args["pid"] = pid;
  return json{{"args", std::move(args)}, {"cmd", "SET_ACTIVITY"}, {"nonce", nonce}};
}

Worker::Worker(std::string app_id, WorkerEnv env)
    : app_id_(std::move(app_id)),
      env_(std::move(env)),
      wanted_(default_card()),
      next_connect_at_(env_.now()) {}

void Worker::run() {
  log::info(log::DISCORD, "discord: presence worker up (application {})", app_id_);
  for (;;) {
    connection_step();
    Instant until = std::max(deadline(), env_.now() + MINIMUM_WAIT);
    auto got = env_.wait_message(until);
    if (got.status == RecvStatus::Timeout) continue;
    // Every sender is gone: the process is ending without the exit handling,
    // so there is no one to wait for a clear.
    if (got.status == RecvStatus::Disconnected) return;
    if (auto* shut = std::get_if<Shutdown>(&*got.value)) {
      shutdown(std::move(shut->ack));
      return;
    }
    apply(std::move(*got.value));
  }
}

void Worker::connection_step() {
  if (connected_) {
    sync_activity(false);
    return;
  }
  Instant now = env_.now();
  if (now < next_connect_at_) return;
  // The period runs from the start of the attempt, so a slow failure does
  // not push the next one further out.
  next_connect_at_ = now + RECONNECT_PERIOD;
  auto connection = env_.connect(app_id_);
  if (!connection) return;
  connection_ = std::move(*connection);
  connected_ = true;
  last_sent_.reset();
  last_sent_at_.reset();
  log::info(log::DISCORD, "discord: connected");
  sync_activity(false);
}

Instant Worker::deadline() const {
  if (!connected_) return next_connect_at_;
  if (shows_effective()) return env_.now() + IDLE_DEADLINE;
  if (!last_sent_at_) return env_.now();
  return *last_sent_at_ + UPDATE_SPACING;
}

void Worker::apply(PresenceMsg message) {
  std::visit(Overloaded{
                 [&](PageCard& m) {
                   page_cleared_ = false;
                   wanted_ = std::move(m.card);
                 },
                 [&](RouteCard& m) { wanted_ = std::move(m.card); },
                 [&](Clear&) { page_cleared_ = true; },
                 [&](Resume&) { page_cleared_ = false; },
                 [&](Visible& m) { hidden_ = !m.visible; },
                 [&](Shutdown&) {},
             },
             message);
}

void Worker::shutdown(Sender<std::monostate> ack) {
  wanted_.reset();
  sync_activity(true);
  if (connected_) {
    connection_->close();
    connection_.reset();
    connected_ = false;
  }
  // The exit handling may have stopped waiting already; that is fine.
  (void)ack.send(std::monostate{});
}

const PresenceCard* Worker::effective() const {
  if (!wanted_ || page_cleared_ || hidden_) return nullptr;
  return &*wanted_;
}

bool Worker::shows_effective() const {
  return same_card(effective(), last_sent_);
}

void Worker::sync_activity(bool force) {
  if (!connected_ || shows_effective()) return;
  const PresenceCard* card = effective();
  if (card && !force && last_sent_at_ && env_.now() - *last_sent_at_ < UPDATE_SPACING) return;
  if (!exchange(card)) return;
  last_sent_at_ = env_.now();
  if (card)
    log::info(log::DISCORD, "discord: presence details={} state={}", debug_str(card->details),
              debug_str(card->state));
  else
    log::info(log::DISCORD, "discord: presence cleared");
  last_sent_ = card ? std::optional<PresenceCard>(*card) : std::nullopt;
}

// One command and its reply; false when the connection was lost on the way.
bool Worker::exchange(const PresenceCard* card) {
  json command = activity_command(card, discord_ipc::new_nonce(), static_cast<std::int64_t>(::getpid()));
  if (auto st = connection_->write_frame(discord_ipc::FRAME, command); !st) {
    connection_lost("write failed: " + st.error());
    return false;
  }
  auto reply = connection_->read_frame();
  if (!reply) {
    connection_lost("read failed: " + reply.error());
    return false;
  }
  // A rejected card still counts as sent: sending it again would only be
  // rejected again, so it waits until the wanted card changes.
  if (is_rejection(*reply)) log::warn(log::DISCORD, "discord: rejected the card: {}", rejection_text(*reply));
  return true;
}

void Worker::connection_lost(const std::string& reason) {
  log::info(log::DISCORD, "discord: lost ({}); will reconnect", reason);
  if (connection_) connection_->close();
  connection_.reset();
  connected_ = false;
  last_sent_.reset();
  next_connect_at_ = env_.now() + RECONNECT_PERIOD;
}

void presence_worker(std::string app_id, Receiver<PresenceMsg> receiver) {
  WorkerEnv env;
  env.now = [] { return Clock::now(); };
  env.connect = [](const std::string& id) {
    return connect_to_discord(id, [](const char* name) { return env_var(name); });
  };
  env.wait_message = [&receiver](Instant deadline) { return receiver.recv_until(deadline); };
  Worker(std::move(app_id), std::move(env)).run();
}

}  // namespace presence

namespace {

// The kernel keeps 15 bytes of a thread's name, so "discord-presence"
// shows as "discord-presenc" in ps and top.
void name_this_thread() {
  std::string name(presence::THREAD_NAME);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

[[noreturn]] void fatal_spawn(const std::string& why) {
  log::error(log::DISCORD, "spawn discord presence worker: {}", why);
  std::fprintf(stderr, "spawn discord presence worker: %s\n", why.c_str());
  std::exit(101);
}

}  // namespace

void start_presence_worker() {
  auto app_id = discord_app_id();
  if (!app_id) {
    log::info(log::DISCORD, "discord: no application id in this build - rich presence is off");
    return;
  }
  PresenceChannel& ch = PRESENCE_CHANNEL;
  if (ch.worker_started.exchange(true)) return;
  auto [sender, receiver] = channel<PresenceMsg>();
  {
    std::lock_guard<std::mutex> lock(ch.sender_mu);
    ch.sender = std::move(sender);
  }
  try {
    std::thread([id = std::move(*app_id), rx = std::move(receiver)]() mutable {
      name_this_thread();
      presence::presence_worker(std::move(id), std::move(rx));
    }).detach();
  } catch (const std::system_error& e) {
    fatal_spawn(e.what());
  }
}

void send_presence(PresenceMsg message) {
  PresenceChannel& ch = PRESENCE_CHANNEL;
  std::lock_guard<std::mutex> lock(ch.sender_mu);
  if (!ch.sender) return;
  if (!ch.sender->send(std::move(message)))
    log::warn(log::DISCORD, "discord: worker is gone; presence updates are being dropped");
}

void shutdown_presence_worker(std::chrono::steady_clock::duration limit) {
  if (!PRESENCE_CHANNEL.worker_started.load()) return;
  auto [ack, done] = channel<std::monostate>();
  send_presence(presence::Shutdown{std::move(ack)});
  // The limit runs from just after the hand-over; a worker still inside an
  // exchange when it is up is not waited for further.
  (void)done.recv_until(std::chrono::steady_clock::now() + limit);
}

}  // namespace quenmar
