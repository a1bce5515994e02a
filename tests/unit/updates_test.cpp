/*
 * Runs the update step against fakes, so that checking, downloading, installing and restarting
 * need no network. A test puts a factory on the FakeApp, check_updates gets its FakeUpdater from
 * there, and the effects are read back from a Recorder's hooks, the captured log, the restart
 * count and the updates_done flag. The CheckUpdates and UpdateWatchdog tests call the step on
 * their own thread and can read the results once the call returns. The last test starts the real
 * threads and orders them with channels.
 */
#include "updates.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "channel.hpp"
#include "context.hpp"
#include "fake_app.hpp"

using namespace quenmar;
using namespace quenmar::testing;
using namespace std::chrono_literals;

namespace {

// An update service that answers from fields and feeds the chunks it is
// given to the progress callback.
struct FakeUpdater : Updater {
  // A success that holds no update, which is the answer for a current client. A test that leaves
  // it alone gets the "client is up to date" path.
  Result<std::optional<Update>> check_result = std::optional<Update>();
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> total;
  bool download_fails = false;
  Status install_result;
  std::function<void()> during_check;

  Result<std::optional<Update>> check() override {
    if (during_check) during_check();
    return check_result;
  }
  Status download_and_install(const Update&,
                              std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
                              std::function<void()> on_finished) override {
    // Hands over the size of each chunk, not the sum so far, so the step has to add them up
    // itself. Chunks go out before the failure is looked at, so a failing download can report
    // progress first.
    for (auto c : chunks) on_chunk(c, total);
    // Returning here skips on_finished, which is why a failed download logs no "update downloaded;
    // installing" while a failed install does.
    if (download_fails) return err("download failed: connection reset");
    on_finished();
    return install_result;
  }
};

// Records what the step asks of the boot page, the launch gate and the clock.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> pushes;
  int launches = 0;
  std::vector<std::chrono::seconds> sleeps;

  // The hooks hold a pointer to this Recorder, which therefore has to outlive their copies. The
  // sleep hook notes the duration and returns at once, so a 25 s wait takes no time.
  UpdateStepHooks hooks() {
    return UpdateStepHooks{
        [this](App&, std::string_view text) {
          std::lock_guard<std::mutex> lock(mu);
          pushes.emplace_back(text);
        },
        [this](App&) {
          std::lock_guard<std::mutex> lock(mu);
          ++launches;
        },
        [this](std::chrono::seconds d) {
          std::lock_guard<std::mutex> lock(mu);
          sleeps.push_back(d);
        },
    };
  }
};

Update update_to(std::string version) {
  return Update{std::move(version), "notes", "https://x/p.tar.gz", "sig", 1000};
}

void use_updater(FakeApp& app, std::function<void(FakeUpdater&)> configure) {
  // Keeps its own copy of configure and builds a fresh updater on each call. Whatever configure
  // captured by reference must still exist when the step asks for the updater.
  app.updater_factory = [configure]() -> Result<std::unique_ptr<Updater>> {
    auto u = std::make_unique<FakeUpdater>();
    configure(*u);
    return std::unique_ptr<Updater>(std::move(u));
  };
}

}  // namespace

// 125 of 1000 is 12.5, halfway between 12 and 13, and goes to the even 12; 375 of 1000 is 37.5 and
// goes to 38. 1500 of 1000 would be 150 and is held at 100.
TEST(DownloadPercentage, SmallerOfShareAndHundredRoundedHalfToEven) {
  struct Case {
    const char* name;
    std::uint64_t counter, total;
    long expected;
  };
  std::vector<Case> cases = {
      {"first quarter", 250, 1000, 25},
      {"half", 500, 1000, 50},
      {"all", 1000, 1000, 100},
      {"one eighth is a tie that goes down to the even 12", 125, 1000, 12},
      {"three eighths is a tie that goes up to the even 38", 375, 1000, 38},
      {"a third rounds down", 1, 3, 33},
      {"two thirds round up", 2, 3, 67},
      {"more than announced stays at 100", 1500, 1000, 100},
      {"an announced total of 0 is complete at once", 250, 0, 100},
      {"nothing received yet", 0, 1000, 0},
      {"totals past 32 bits", 1ull << 40, 1ull << 41, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(download_percentage(c.counter, c.total), c.expected) << c.name;
}

TEST(CheckUpdates, EachOutcomeLogsPushesAndEndsTheStepAsItShould) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> arrange;
    std::vector<std::string> pushes;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    bool done;
    int launches;
    int restarts;
  };
  const std::string avail = "update available: " + version_text() + " -> 1.39.0";
  std::vector<Case> cases = {
      {"up to date",
       [](FakeApp& app) { use_updater(app, [](FakeUpdater&) {}); },
       {"Checking for updates…"},
       {"client is up to date"},
       {},
       true,
       1,
       0},
      {"the updater cannot be made",
       [](FakeApp& app) { app.updater_factory = nullptr; },
       {"Checking for updates…"},
       {},
       {"update check skipped: no updater"},
       true,
       1,
       0},
      {"the check fails",
       [](FakeApp& app) {
         use_updater(app, [](FakeUpdater& u) { u.check_result = err("manifest request failed: timed out"); });
       },
       {"Checking for updates…"},
       {},
       {"update check skipped: manifest request failed: timed out"},
       true,
       1,
       0},
      {"the download fails before it finishes",
       [](FakeApp& app) {
         use_updater(app, [](FakeUpdater& u) {
           u.check_result = std::optional<Update>(update_to("1.39.0"));
           u.download_fails = true;
         });
       },
       {"Checking for updates…", "Downloading update 1.39.0…"},
       {avail},
       {"update check skipped: download failed: connection reset"},
       true,
       1,
       0},
      {"the signature does not verify after the download",
       [](FakeApp& app) {
         use_updater(app, [](FakeUpdater& u) {
           u.check_result = std::optional<Update>(update_to("1.39.0"));
           u.install_result = err("package signature: signature does not verify");
         });
       },
       {"Checking for updates…", "Downloading update 1.39.0…"},
       {avail, "update downloaded; installing"},
       {"update check skipped: package signature: signature does not verify"},
       true,
       1,
       0},
      {"installed: restart, the launch gate stays closed",
       [](FakeApp& app) {
         use_updater(app,
                     [](FakeUpdater& u) { u.check_result = std::optional<Update>(update_to("1.39.0")); });
       },
       {"Checking for updates…", "Downloading update 1.39.0…"},
       {avail, "update downloaded; installing", "update installed; restarting"},
       {},
       false,
       0,
       1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    Recorder rec;
    LogCapture logs;
    c.arrange(app);
    check_updates(app, rec.hooks());
    EXPECT_EQ(rec.pushes, c.pushes) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Info), c.infos) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
    // In the table, done goes together with one launch: a skipped or empty check lets the client
    // start, while a successful install leaves the flag unset and asks for a restart instead.
    EXPECT_EQ(app.state().updates_done.load(), c.done) << c.name;
    EXPECT_EQ(rec.launches, c.launches) << c.name;
    EXPECT_EQ(app.restarts, c.restarts) << c.name;
    for (auto& r : logs.records()) {
      if (r.level == log::Level::Debug) continue;
      EXPECT_EQ(r.target, log::UPDATES) << c.name << ": " << r.message;
    }
  }
}

// The step sums the chunks: 250, 250 and 500 of 1000 stand at 250, 500 and 1000, thus 25%, 50% and
// 100%. Chunks of 1, 1 and 998 stand at 0.1% and 0.2% before the end, so 0% is pushed twice; equal
// figures are not merged.
TEST(CheckUpdates, ProgressIsPushedPerChunkOnlyWhenTheTotalIsKnown) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::string> progress;
  };
  std::vector<Case> cases = {
      {"1000 bytes in three chunks", {250, 250, 500}, 1000, {"25%", "50%", "100%"}},
      {"a chunk ending at one eighth", {125, 875}, 1000, {"12%", "100%"}},
      {"every chunk pushes, even at the same figure", {1, 1, 998}, 1000, {"0%", "0%", "100%"}},
      {"more than announced", {600, 600}, 1000, {"60%", "100%"}},
      {"an announced total of 0", {10, 10}, 0, {"100%", "100%"}},
      {"no announced total keeps the version line", {250, 750}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    Recorder rec;
    use_updater(app, [&](FakeUpdater& u) {
      u.check_result = std::optional<Update>(update_to("2.0.0-rc.1"));
      u.chunks = c.chunks;
      u.total = c.total;
    });
    check_updates(app, rec.hooks());
    std::vector<std::string> expected = {"Checking for updates…", "Downloading update 2.0.0-rc.1…"};
    for (auto& p : c.progress) expected.push_back("Downloading update… " + p);
    EXPECT_EQ(rec.pushes, expected) << c.name;
  }
}

TEST(UpdateWatchdog, WaitsTwentyFiveSecondsThenOpensTheGateUnlessTheStepIsDone) {
  struct Case {
    const char* name;
    bool done_before;
    std::vector<std::string> warnings;
    int launches;
  };
  std::vector<Case> cases = {
      {"the step finished in time: nothing to do", true, {}, 0},
      {"the step is still running", false, {"update check exceeded 25s - starting anyway"}, 1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    Recorder rec;
    LogCapture logs;
    // Stands for a check that ended during the wait. The fake sleep returns at once, so the flag
    // has to be set up front.
    app.state().updates_done = c.done_before;
    update_watchdog(app, rec.hooks());
    // One wait of 25 s in both cases: the full wait comes even when the step is already done.
    EXPECT_EQ(rec.sleeps, std::vector<std::chrono::seconds>{25s}) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
    // True in both cases, so the watchdog sets the flag itself when it opens the gate.
    EXPECT_TRUE(app.state().updates_done.load()) << c.name;
    EXPECT_EQ(rec.launches, c.launches) << c.name;
  }
}

TEST(UpdateWatchdog, ACheckThatEndsLateStillRunsItsRemainingSteps) {
  struct Case {
    const char* name;
    std::function<void(FakeUpdater&)> configure;
    int launches;  // the watchdog's and the late check's
    int restarts;
  };
  std::vector<Case> cases = {
      {"late up to date calls the gate once more", [](FakeUpdater&) {}, 2, 0},
      {"late failure calls the gate once more", [](FakeUpdater& u) { u.check_result = err("unreachable"); },
       2, 0},
      {"late update still installs and restarts",
       [](FakeUpdater& u) { u.check_result = std::optional<Update>(update_to("1.39.0")); }, 1, 1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    Recorder rec;
    // Running the watchdog to its end first makes the check late without any threads. Its launch
    // counts 1; a check that finds nothing or fails adds 1 more, giving 2, while an installed
    // update adds a restart and no launch.
    update_watchdog(app, rec.hooks());
    use_updater(app, c.configure);
    check_updates(app, rec.hooks());
    EXPECT_TRUE(app.state().updates_done.load()) << c.name;
    EXPECT_EQ(rec.launches, c.launches) << c.name;
    EXPECT_EQ(app.restarts, c.restarts) << c.name;
  }
}

// The real threads: the check hangs in its request until the watchdog has
// fired, so the gate opens first through the watchdog, then again through
// the late answer.
TEST(StartUpdateStep, RunsTheWatchdogAndTheCheckOnTheirOwnThreads) {
  FakeApp app;
  LogCapture logs;
  // fired carries the seconds the watchdog asked to sleep, launch gets a message per call of the
  // gate, and answer lets the hanging check go on.
  auto [fired_tx, fired_rx] = channel<int>();
  auto [launch_tx, launch_rx] = channel<int>();
  auto [answer_tx, answer_rx] = channel<int>();
  // std::function needs a callable that can be copied, so the copies share the receiver through a
  // pointer. The 10 s limit on the wait below keeps a failed test from holding the check thread
  // for good.
  auto answer = std::make_shared<Receiver<int>>(std::move(answer_rx));
  use_updater(app, [answer](FakeUpdater& u) { u.during_check = [answer] { answer->recv_for(10s); }; });

  UpdateStepHooks hooks;
  hooks.push = [](App&, std::string_view) {};
  // Captured by an init-capture: clang 14 cannot capture structured bindings.
  hooks.launch = [tx = launch_tx](App&) { tx.send(1); };
  hooks.sleep = [tx = fired_tx](std::chrono::seconds d) { tx.send(static_cast<int>(d.count())); };
  start_update_step(app, hooks);

  auto fired = fired_rx.recv_for(10s);
  ASSERT_TRUE(fired.ok());
  EXPECT_EQ(*fired.value, 25);
  ASSERT_TRUE(launch_rx.recv_for(10s).ok());
  EXPECT_TRUE(logs.has("update check exceeded 25s - starting anyway"));
  EXPECT_FALSE(logs.has("client is up to date"));

  answer_tx.send(1);
  // The second launch comes from the released check, which logs before it calls the gate. Waiting
  // for the launch first means the log line is there when it is looked for.
  ASSERT_TRUE(launch_rx.recv_for(10s).ok());
  EXPECT_TRUE(logs.has("client is up to date"));
}
