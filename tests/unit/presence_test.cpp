/*
 * Tests the worker that shows presence cards in Discord, mostly in simulated time and at the end
 * once for real. World supplies the worker's clock, connection and message wait through the
 * callbacks of WorkerEnv, and records attempts, frames and deadlines while the worker runs on the
 * test's own thread. A test fills the script in time order, calls run, which returns when the
 * worker ends, and then reads the records. The last test starts the process-wide worker against a
 * local socket, so it depends on real threads and on the order of its steps.
 */
#include "presence.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "discord_ipc.hpp"
#include "fake_app.hpp"
#include "ipc_peer.hpp"
#include "scoped_env.hpp"

using quenmar::testing::ScopedEnv;

using namespace quenmar;
using namespace std::chrono_literals;
using nlohmann::json;
using presence::Instant;
using Ms = std::chrono::milliseconds;

namespace {

const std::string APP_ID = "123456789012345678";

// One frame as the worker handed it over, stamped with simulated time since the start. Frames
// whose write then fails are recorded too.
struct Written {
  Ms at;
  std::uint32_t op;
  json payload;
};

// Simulated time, a scripted message queue and a scripted Discord. Waiting
// jumps the clock to the next message or to the deadline, so a test of
// minutes of pacing runs in microseconds.
struct World {
  // Starting 1000 hours after the clock's epoch puts a default-constructed Instant far in the past
  // instead of at the start of the test.
  Instant t0 = Instant{} + std::chrono::hours(1000);
  Instant now = t0;
  struct Scheduled {
    Ms at;
    PresenceMsg msg;
  };
  // Only the front entry is looked at, so messages must be added in order of time. An earlier one
  // added late would wait behind those before it.
  std::deque<Scheduled> script;
  Ms end = 300s;  // every sender is gone from here on

  // Asked at the start of every attempt with the time since t0, so a case can let Discord appear
  // partway through a run.
  std::function<bool(Ms)> discord_up = [](Ms) { return true; };
  Ms connect_takes = 0ms;
  // Counting starts at 0 and goes on across reconnects, because the counter lives here and not in
  // the connection. In most tests command 0 is the default card and 1 is the first command after
  // it.
  std::set<int> failing_writes;  // indexes of commands (opcode 1) whose write fails
  std::set<int> failing_reads;   // indexes of commands whose reply cannot be read
  std::optional<json> reply;     // what Discord answers; the command echoed when empty

  std::vector<Ms> attempts;
  std::vector<Written> writes;
  // Holds the deadlines the worker asked for, as time since t0, and not how long each wait lasted.
  std::vector<Ms> waits;
  int closes = 0;
  int commands_written = 0;

  Ms since(Instant t) const { return std::chrono::duration_cast<Ms>(t - t0); }
  void at(Ms when, PresenceMsg msg) { script.push_back({when, std::move(msg)}); }

  presence::WorkerEnv env();
  // Everything happens on the calling thread, and the call returns after a Shutdown message or
  // once the wait reports that the senders are gone.
  void run() { presence::Worker(APP_ID, env()).run(); }

  // "20000 set A" or "23000 clear" for every command written, in order.
  std::vector<std::string> commands() const {
    // Handshakes and close frames are left out by the opcode. A command whose write failed is
    // listed like the others, so a resend after a loss appears as a second line.
    std::vector<std::string> out;
    for (const auto& w : writes) {
      if (w.op != 1) continue;
      const json& activity = w.payload["args"]["activity"];
      out.push_back(std::to_string(w.at.count()) +
                    (activity.is_null() ? " clear" : " set " + activity.value("details", std::string())));
    }
    return out;
  }
};

// Each successful connect makes a new one, but all results go into the World it refers to, which
// must therefore outlive it.
class FakeConnection : public presence::Connection {
 public:
  explicit FakeConnection(World& w) : w_(w) {}
  // The frame is recorded before a failure is reported. Opcodes other than 1 succeed without
  // taking an index, so the failure sets count commands alone.
  Status write_frame(std::uint32_t op, const json& payload) override {
    w_.writes.push_back({w_.since(w_.now), op, payload});
    if (op != 1) return {};
    int index = w_.commands_written++;
    last_ = payload;
    // Decides now whether the reply to this command can be read, because read_frame does not know
    // the index.
    read_fails_ = w_.failing_reads.count(index) > 0;
    if (w_.failing_writes.count(index)) return err("broken pipe");
    return {};
  }
  // A planned failure comes first, then the scripted reply, and otherwise an echo of the last
  // command with its nonce and a null evt, which the worker takes as success.
  Result<json> read_frame() override {
    if (read_fails_) return err("connection closed");
    if (w_.reply) return *w_.reply;
    return json{{"cmd", last_["cmd"]},
                {"data", last_["args"]["activity"]},
                {"evt", nullptr},
                {"nonce", last_["nonce"]}};
  }
  void close() override { ++w_.closes; }

 private:
  World& w_;
  json last_;
  bool read_fails_ = false;
};

// The callbacks hold a pointer to this World, so it has to stay where it is until the worker has
// finished.
presence::WorkerEnv World::env() {
  presence::WorkerEnv e;
  e.now = [this] { return now; };
  e.connect = [this](const std::string& id) -> Result<std::unique_ptr<presence::Connection>> {
    EXPECT_EQ(id, APP_ID);
    attempts.push_back(since(now));
    bool up = discord_up(since(now));
    // The attempt is stamped and decided before the clock moves. With connect_takes at 31 s, an
    // attempt made at 0 s is listed at 0 s and fails at 31 s.
    now += connect_takes;
    if (!up) return err("could not find pipe");
    return std::unique_ptr<presence::Connection>(std::make_unique<FakeConnection>(*this));
  };
  // Stands in for a blocking receive. With cards at 20 s and 25 s and a deadline of 35 s after the
  // first, the call jumps to 25 s and returns the second card, and the next call jumps to 35 s and
  // times out.
  e.wait_message = [this](Instant deadline) -> Received<PresenceMsg> {
    waits.push_back(since(deadline));
    if (!script.empty() && t0 + script.front().at <= deadline) {
      // Taking the later of the two times keeps the clock from running backwards when a message
      // fell due while a slow connect was moving time on.
      now = std::max(now, t0 + script.front().at);
      PresenceMsg msg = std::move(script.front().msg);
      script.pop_front();
      return {RecvStatus::Message, std::move(msg)};
    }
    // Checked after the script, so a message due by the deadline is still delivered first. Without
    // this end an idle worker would go on waiting for ever.
    if (deadline >= t0 + end) {
      now = std::max(now, t0 + end);
      return {RecvStatus::Disconnected, std::nullopt};
    }
    now = deadline;
    return {RecvStatus::Timeout, std::nullopt};
  };
  return e;
}

PresenceCard named(const std::string& details) {
  PresenceCard c;
  c.details = details;
  return c;
}

presence::PageCard page(const std::string& details) {
  return {named(details)};
}

struct PacingCase {
  std::string name;
  std::function<void(World&)> script;
  std::vector<std::string> want;
};

}  // namespace

// A set goes out no sooner than 15 s after the last exchange, while a clear goes at once and
// counts as an exchange itself. Hidden at 20 s and shown at 22 s therefore means a set at 35 s.
// Cards held back are replaced and not queued: with B at 25 s and C at 30 s, only C is sent at 35
// s.
TEST(PresenceWorker, Pacing) {
  const std::string menu = "0 set In the main menu";
  // The text equals the default card's, so the second line in that case proves that the comparison
  // looks at the whole card and not just at its details.
  PresenceCard with_party = default_card();
  with_party.party = std::pair{1u, 4u};
  // A page card lifts a clear made by the page, but a route card is merely remembered until
  // Resume. Hiding the window is separate: a card that arrives meanwhile is kept and sent when the
  // window shows again, at once if the spacing has passed, as at 40 s after a clear at 20 s.
  std::vector<PacingCase> cases = {
      {"the first connection shows the default card", [](World&) {}, {menu}},
      {"two cards 5 s apart: the second waits for the spacing",
       [](World& w) {
         w.at(20s, page("A"));
         w.at(25s, page("B"));
       },
       {menu, "20000 set A", "35000 set B"}},
      {"a third card inside the spacing goes out instead of the second",
       [](World& w) {
         w.at(20s, page("A"));
         w.at(25s, page("B"));
         w.at(30s, page("C"));
       },
       {menu, "20000 set A", "35000 set C"}},
      {"a clear 3 s after a set goes at once; the resume waits for the spacing",
       [](World& w) {
         w.at(20s, page("A"));
         w.at(23s, presence::Clear{});
         w.at(28s, presence::Resume{});
       },
       {menu, "20000 set A", "23000 clear", "38000 set A"}},
      {"a page card ends a clear",
       [](World& w) {
         w.at(20s, page("A"));
         w.at(23s, presence::Clear{});
         w.at(28s, page("B"));
       },
       {menu, "20000 set A", "23000 clear", "38000 set B"}},
      {"hidden then shown 2 s later",
       [](World& w) {
         w.at(20s, presence::Visible{false});
         w.at(22s, presence::Visible{true});
       },
       {menu, "20000 clear", "35000 set In the main menu"}},
      {"a card that arrives while hidden waits for the window",
       [](World& w) {
         w.at(20s, presence::Visible{false});
         w.at(25s, page("A"));
         w.at(40s, presence::Visible{true});
       },
       {menu, "20000 clear", "40000 set A"}},
      {"a route card while the page cleared shows nothing until resumed",
       [](World& w) {
         w.at(20s, presence::Clear{});
         w.at(40s, presence::RouteCard{named("Finding a server")});
         w.at(60s, presence::Resume{});
       },
       {menu, "20000 clear", "60000 set Finding a server"}},
      {"a route card equal to the one shown costs no exchange",
       [](World& w) { w.at(20s, presence::RouteCard{default_card()}); },
       {menu}},
      {"a card that differs only in its party is sent",
       [&](World& w) { w.at(20s, presence::PageCard{with_party}); },
       {menu, "20000 set In the main menu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.script(w);
    w.run();
    EXPECT_EQ(w.commands(), c.want);
    // One attempt at the start means that all commands of a case shared a single connection.
    EXPECT_EQ(w.attempts, std::vector<Ms>{0ms});
  }
}

// Compares a set with a clear: both carry the process id and a fresh nonce, and the clear has a
// null activity instead of a missing one.
TEST(PresenceWorker, CommandsCarryANonceThePidAndTheActivity) {
  World w;
  w.at(20s, presence::Clear{});
  w.run();
  ASSERT_EQ(w.writes.size(), 2u);
  std::set<std::string> nonces;
  for (const auto& write : w.writes) {
    EXPECT_EQ(write.op, 1u);
    EXPECT_EQ(write.payload["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(write.payload["args"]["pid"], ::getpid());
    std::string nonce = write.payload["nonce"];
    EXPECT_TRUE(quenmar::testing::is_uuid_v4(nonce)) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2u);
  // The exact text is compared, so keys appear in sorted order and empty fields such as state must
  // be absent.
  EXPECT_EQ(
      discord_ipc::to_wire(w.writes[0].payload["args"]["activity"]),
      R"({"assets":{"large_image":"icon","small_image":"fv","small_text":"Ferrovale"},"details":"In the main menu"})");
  EXPECT_TRUE(w.writes[1].payload["args"]["activity"].is_null());
}

// Attempts keep to a 30 s period, and the cards at 10 s and 40 s do not bring one forward. Discord
// is up from 65 s, so the attempt at 60 s fails and the one at 90 s connects.
TEST(PresenceWorker, DiscordNotRunningAtStart) {
  quenmar::testing::LogCapture logs;
  World w;
  w.discord_up = [](Ms at) { return at >= 65s; };
  w.at(10s, page("A"));
  w.at(40s, page("B"));
  w.run();
  EXPECT_EQ(w.attempts, (std::vector<Ms>{0s, 30s, 60s, 90s}));
  // The newest card is the first thing shown: neither the default card nor A is sent late.
  EXPECT_EQ(w.commands(), std::vector<std::string>{"90000 set B"});
  // The full list is compared, so the failed attempts at 0, 30 and 60 s must not add lines at this
  // level.
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"discord: presence worker up (application 123456789012345678)",
                                      "discord: connected", "discord: presence details=\"B\" state=\"\""}));
}

// Command 1 is card A at 20 s. The next attempt comes 30 s after the loss, at 50 s, and not 30 s
// after the first attempt.
TEST(PresenceWorker, LostConnectionReconnectsAndSendsAtOnce) {
  struct Case {
    const char* name;
    bool write_fails;
    std::string log_line;
  };
  std::vector<Case> cases = {
      {"write fails", true, "discord: lost (write failed: broken pipe); will reconnect"},
      {"reply cannot be read", false, "discord: lost (read failed: connection closed); will reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenmar::testing::LogCapture logs;
    World w;
    (c.write_fails ? w.failing_writes : w.failing_reads).insert(1);
    w.at(20s, page("A"));
    w.run();
    EXPECT_TRUE(logs.has(c.log_line));
    // This is the close of the lost connection. The second one is still open when the senders
    // disappear, and that ending does not close it.
    EXPECT_EQ(w.closes, 1);
    EXPECT_EQ(w.attempts, (std::vector<Ms>{0s, 50s}));
    // The failed exchange is written, then the card goes out on the new connection at once.
    EXPECT_EQ(w.commands(),
              (std::vector<std::string>{"0 set In the main menu", "20000 set A", "50000 set A"}));
  }
}

// A rejected card counts as shown: the equal route card at 20 s causes no exchange, whereas the
// different card at 40 s is tried. Resending would only bring the same refusal again.
TEST(PresenceWorker, RejectedCardIsNotResent) {
  struct Case {
    const char* name;
    json reply;
    std::string warning;
  };
  // Missing data is logged as null. Where data is present its keys come out sorted, code before
  // message, although the reply lists them the other way round.
  std::vector<Case> cases = {
      {"without data", json{{"cmd", "SET_ACTIVITY"}, {"evt", "ERROR"}, {"nonce", "n"}},
       "discord: rejected the card: null"},
      {"with data", json{{"evt", "ERROR"}, {"data", {{"message", "bad \"x\""}, {"code", 4000}}}},
       R"(discord: rejected the card: {"code":4000,"message":"bad \"x\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenmar::testing::LogCapture logs;
    World w;
    w.reply = c.reply;
    w.at(20s, presence::RouteCard{default_card()});
    w.at(40s, page("A"));
    w.run();
    EXPECT_EQ(w.commands(), (std::vector<std::string>{"0 set In the main menu", "40000 set A"}));
    // The scripted reply answers both commands, hence the same warning twice.
    EXPECT_EQ(logs.messages(log::Level::Warn), (std::vector<std::string>{c.warning, c.warning}));
  }
}

// Shutdown arrives at 6 s in each case. Card A from 5 s is still held until 15 s, so it is dropped
// and the default card is cleared straight away. After a clear at 5 s nothing is shown, and no
// second clear is written.
TEST(PresenceWorker, Shutdown) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<std::string> want;
    int closes;
    bool loss_logged = false;
  };
  std::vector<Case> cases = {
      {"connected and showing: a clear at once, then the close",
       [](World& w) { w.at(5s, page("A")); },
       {"0 set In the main menu", "6000 clear"},
       1},
      {"connected with nothing shown: no clear, still the close",
       [](World& w) { w.at(5s, presence::Clear{}); },
       {"0 set In the main menu", "5000 clear"},
       1},
      {"disconnected: nothing written", [](World& w) { w.discord_up = [](Ms) { return false; }; }, {}, 0},
      {"the clear cannot be written: the loss is logged and the worker still ends",
       [](World& w) { w.failing_writes.insert(1); },
       {"0 set In the main menu", "6000 clear"},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenmar::testing::LogCapture logs;
    World w;
    c.setup(w);
    auto [ack, acked] = channel<std::monostate>();
    w.at(6s, presence::Shutdown{std::move(ack)});
    w.run();
    EXPECT_EQ(w.commands(), c.want);
    EXPECT_EQ(w.closes, c.closes);
    // The acknowledgement is due in all cases, also when Discord was not reached or the clear
    // failed, because the caller waits for it at exit.
    EXPECT_EQ(acked.try_recv().status, RecvStatus::Message);
    EXPECT_LT(w.since(w.now), 7s) << "the worker ended at the Shutdown";
    EXPECT_EQ(logs.has("discord: lost (write failed: broken pipe); will reconnect"), c.loss_logged);
  }
}

// Losing all senders is not a Shutdown: the worker ends at 100 s with neither a clear nor a close.
TEST(PresenceWorker, ClosedChannelEndsWithoutClearing) {
  World w;
  w.end = 100s;
  w.run();
  EXPECT_EQ(w.commands(), std::vector<std::string>{"0 set In the main menu"});
  EXPECT_EQ(w.closes, 0);
}

// Each case names a wait by its position, counted from 0, and the deadline expected there. The
// slow attempt should be repeated at 30 s but fails at 31 s, so the wait is the minimum: 31000 +
// 50 = 31050 ms. In the last case wait 0 delivers the card without moving time, and wait 1 runs to
// 15 s after the default card.
TEST(PresenceWorker, WaitDeadlines) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::size_t pass;
    Ms deadline;
  };
  std::vector<Case> cases = {
      {"connected with nothing to send: an hour", [](World&) {}, 0, 3600s},
      {"disconnected: the next attempt", [](World& w) { w.discord_up = [](Ms) { return false; }; }, 0, 30s},
      {"a slow failed attempt past its own period: the 50 ms minimum",
       [](World& w) {
         w.discord_up = [](Ms) { return false; };
         w.connect_takes = 31s;
       },
       0, 31050ms},
      {"a card waiting for the spacing: 15 s after the last exchange", [](World& w) { w.at(0s, page("A")); },
       1, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Every expected deadline lies beyond 10 s, so the worker ends at the very wait under test.
    w.end = 10s;
    c.setup(w);
    w.run();
    ASSERT_GT(w.waits.size(), c.pass);
    EXPECT_EQ(w.waits[c.pass], c.deadline);
  }
}

// The join address becomes a button and the party pair becomes a size array. Fields that are not
// set are left out, except assets, which stays as an empty object.
TEST(Activity, FullAndEmptyCards) {
  PresenceCard full;
  full.details = "In a competitive match";
  full.state = "Round 3";
  full.large_image = "https://quenmar.net/maps/harbour.png";
  full.large_text = "Harbour";
  full.small_image = "lumbra";
  full.small_text = "Lumbrana";
  full.join_url = "https://quenmar.net/play?connect=1.2.3.4%3A27015";
  full.start = 1700000000;
  full.party = std::pair{2u, 8u};
  EXPECT_EQ(discord_ipc::to_wire(presence::activity_json(full)),
            R"({"assets":{"large_image":"https://quenmar.net/maps/harbour.png","large_text":"Harbour",)"
            R"("small_image":"lumbra","small_text":"Lumbrana"},)"
            R"("buttons":[{"label":"Join server","url":"https://quenmar.net/play?connect=1.2.3.4%3A27015"}],)"
            R"("details":"In a competitive match","party":{"size":[2,8]},"state":"Round 3",)"
            R"("timestamps":{"start":1700000000}})");
  EXPECT_EQ(discord_ipc::to_wire(presence::activity_json(PresenceCard{})), R"({"assets":{}})");
  EXPECT_EQ(discord_ipc::to_wire(presence::activity_command(nullptr, "n", 42)),
            R"({"args":{"activity":null,"pid":42},"cmd":"SET_ACTIVITY","nonce":"n"})");
}

namespace {

// Linux keeps at most 15 characters of a thread name, so callers must pass the shortened form,
// such as discord-presenc. A thread that ends between the listing and the read fails to give a
// line and is passed over.
bool some_thread_is_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace

// The process-wide channel can start one worker per process, so its whole
// life runs in one test: off without an id, then up, connected through the
// real IPC client to a local socket, and shut down at exit.
TEST(PresenceLifecycle, StartSendAndShutDown) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart. The path is worked out before the temp
  // variables are cleared below.
  fs::path dir = fs::temp_directory_path() / ("quenmar-presence-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
  // With the other directory variables unset, the client has the test's own directory to look in
  // and does not find a Discord that is really running.
  ScopedEnv tmpdir("TMPDIR", nullptr), tmp("TMP", nullptr), temp("TEMP", nullptr), snap("SNAP", nullptr);
  quenmar::testing::LogCapture logs;

  {
    ScopedEnv id("MAVO_DISCORD_CLIENT_ID", nullptr);
    start_presence_worker();
  }
  EXPECT_TRUE(logs.has("discord: no application id in this build - rich presence is off"));
  ASSERT_FALSE(PRESENCE_CHANNEL.worker_started.load());
  // Before a worker was started, sending and shutting down do nothing and stay silent. The warning
  // about dropped messages is meant for a worker that has ended.
  send_presence(presence::Clear{});
  shutdown_presence_worker();
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());

  // The socket has to be there before the worker starts: a failed first attempt would put the next
  // one 30 s away.
  quenmar::testing::IpcPeer peer(dir / "discord-ipc-0");
  peer.serve_like_discord();
  {
    // The spaces around the id are trimmed, as the handshake frame shows. The second start must
    // change nothing, which the count of one "worker up" line confirms later.
    ScopedEnv id("MAVO_DISCORD_CLIENT_ID", " 123456789012345678 ");
    start_presence_worker();
    start_presence_worker();
  }
  EXPECT_TRUE(PRESENCE_CHANNEL.worker_started.load());
  // Two frames are the handshake with opcode 0 and the default card. The wait is asserted because
  // both are read by index.
  ASSERT_TRUE(peer.wait_for_frames(2));
  auto frames = peer.frames();
  EXPECT_EQ(frames[0].op, 0u);
  EXPECT_EQ(frames[0].payload, R"({"client_id":"123456789012345678","v":1})");
  EXPECT_EQ(frames[1].op, 1u);
  EXPECT_EQ(json::parse(frames[1].payload)["args"]["activity"]["details"], "In the main menu");
  EXPECT_TRUE(some_thread_is_named("discord-presenc"));

  auto before = std::chrono::steady_clock::now();
  shutdown_presence_worker();
  // Shutdown returns after the worker's acknowledgement, so with a peer that answers it stays well
  // below this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // Frames 2 and 3 are the clear and the close with opcode 2, in that order. The list is fetched
  // again because the earlier one was taken before they arrived.
  ASSERT_TRUE(peer.wait_for_frames(4));
  frames = peer.frames();
  EXPECT_TRUE(json::parse(frames[2].payload)["args"]["activity"].is_null());
  EXPECT_EQ(frames[3].op, 2u);
  EXPECT_EQ(frames[3].payload, "{}");
  auto infos = logs.messages(log::Level::Info);
  EXPECT_EQ(
      std::count(infos.begin(), infos.end(), "discord: presence worker up (application 123456789012345678)"),
      1);

  // The worker ends just after its acknowledgement; from then on every
  // message is dropped with a warning.
  const std::string gone = "discord: worker is gone; presence updates are being dropped";
  // The exact end of the thread cannot be observed, so messages are sent until one is dropped, for
  // at most 200 rounds of 10 ms, about 2 s.
  for (int i = 0; i < 200 && !logs.has(gone); ++i) {
    send_presence(presence::Resume{});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.has(gone));
  before = std::chrono::steady_clock::now();
  shutdown_presence_worker();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "a dropped Shutdown ends the wait at once";
  fs::remove_all(dir);
}
