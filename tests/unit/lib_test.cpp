// Start-up and the process-level handlers against the fake shell: which exit
// requests and window closes are refused, what the exit waits for, what a
// second launch focuses and routes, and the order of the setup step.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "discord.hpp"
#include "fake_app.hpp"
#include "steam.hpp"

namespace quenmar {
namespace {

using testing::FakeApp;
using testing::LogCapture;

// Compared in full with the captured log, so it has to change together with the message that
// on_run_event writes.
const std::string RESIDENT = "staying resident for the Steam relay; quit from the tray icon";

// The process-wide records are shared by every test; each test starts them clean.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_globals(); }
  void TearDown() override { reset_globals(); }

  // Runs before and after each test, so neither flags nor a sender left by one test reach the
  // next. Dropping the sender also closes the sending end of the channel a test installed.
  static void reset_globals() {
    BROKER_STATE.quitting.store(false);
    BROKER_STATE.relay_live.store(false);
    PRESENCE_CHANNEL.worker_started.store(false);
    // The flags above are stored atomically, but the sender is replaced as a whole and needs its
    // mutex.
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender.reset();
  }

  // Installs a presence channel as the worker would and hands back its receiving end.
  static Receiver<PresenceMsg> presence_receiver() {
    // worker_started is left alone here: a test that wants the exit to treat the worker as running
    // has to set it itself.
    auto [tx, rx] = channel<PresenceMsg>();
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender = std::move(tx);
    // rx is a structured binding, not a local variable of its own, so a plain return would not
    // move it implicitly.
    return std::move(rx);
  }
};

// A refusal needs all three: relay live, Quit not chosen, and a code other than RESTART_CODE.
// Status 0 counts like no code at all, as the third and fourth cases show.
TEST_F(LibTest, ExitRequestsAreRefusedOnlyWhileResident) {
  struct Case {
    const char* name;
    bool quitting;
    bool relay_live;
    std::optional<int> code;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no relay: a plain exit goes through", false, false, std::nullopt, false},
      {"no relay: an exit with a code goes through", false, false, 3, false},
      {"relay live: an exit without a code is refused", false, true, std::nullopt, true},
      {"relay live: an exit with status 0 is refused", false, true, 0, true},
      {"relay live: a restart goes through", false, true, RESTART_CODE, false},
      {"relay live after the tray's Quit: goes through", true, true, 0, false},
      {"Quit chosen, no relay: goes through", true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BROKER_STATE.quitting.store(c.quitting);
    BROKER_STATE.relay_live.store(c.relay_live);
    FakeApp app;
    LogCapture logs;
    bool refused = false;
    // The third member is the callback through which the handler refuses the exit; the test only
    // notes that it was called.
    RunEvent event{RunEvent::Kind::ExitRequested, c.code, [&] { refused = true; }};
    on_run_event(app, event);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(logs.has(RESIDENT), c.refused);
    EXPECT_TRUE(app.windows.empty());
  }
}

// A sender is installed but worker_started stays false, so the exit must neither queue a Shutdown
// that nobody would answer nor wait for one.
TEST_F(LibTest, ExitWithoutPresenceWorkerSendsNothing) {
  auto rx = presence_receiver();
  FakeApp app;
  RunEvent event{RunEvent::Kind::Exit, 0, nullptr};
  auto start = std::chrono::steady_clock::now();
  on_run_event(app, event);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The sender is still held by PRESENCE_CHANNEL, so Timeout here means an open channel with
  // nothing in it.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

// The worker thread must be running before on_run_event is called, because that call blocks this
// thread until the acknowledgement arrives or its wait runs out.
TEST_F(LibTest, ExitWaitsForThePresenceWorkersAcknowledgement) {
  auto rx = presence_receiver();
  PRESENCE_CHANNEL.worker_started.store(true);
  bool got_shutdown = false;
  std::thread worker([&] {
    auto msg = rx.recv_for(std::chrono::seconds(5));
    if (!msg.ok()) return;
    if (auto* shutdown = std::get_if<presence::Shutdown>(&*msg.value)) {
      got_shutdown = true;
      shutdown->ack.send(std::monostate{});
    }
  });
  FakeApp app;
  RunEvent event{RunEvent::Kind::Exit, 0, nullptr};
  auto start = std::chrono::steady_clock::now();
  on_run_event(app, event);
  auto waited = std::chrono::steady_clock::now() - start;
  // got_shutdown is a plain bool written by the worker; joining first makes the read below free of
  // a data race.
  worker.join();
  EXPECT_TRUE(got_shutdown);
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

// With worker_started true the exit does try to send. The dropped receiver makes that fail, which
// must be logged and must end the exit without waiting for an acknowledgement.
TEST_F(LibTest, ExitEndsAtOnceWhenThePresenceWorkerIsGone) {
  { auto rx = presence_receiver(); }  // the worker's end is dropped
  PRESENCE_CHANNEL.worker_started.store(true);
  FakeApp app;
  LogCapture logs;
  RunEvent event{RunEvent::Kind::Exit, 0, nullptr};
  auto start = std::chrono::steady_clock::now();
  on_run_event(app, event);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(logs.has("discord: worker is gone; presence updates are being dropped"));
}

// The worker takes the Shutdown message but never answers. As held keeps the acknowledgement
// sender alive, the wait can end only by its own 60 ms limit, not by a closed channel.
TEST_F(LibTest, PresenceShutdownWaitIsBoundedWhenTheWorkerNeverAnswers) {
  auto rx = presence_receiver();
  std::optional<PresenceMsg> held;  // keeps the acknowledgement sender alive, unanswered
  std::thread worker([&] {
    auto msg = rx.recv_for(std::chrono::seconds(5));
    if (msg.ok()) held = std::move(msg.value);
  });
  auto start = std::chrono::steady_clock::now();
  PRESENCE_CHANNEL.worker_started.store(true);
  // Called directly instead of through on_run_event, so that the test can choose a short limit.
  shutdown_presence_worker(std::chrono::milliseconds(60));
  auto waited = std::chrono::steady_clock::now() - start;
  worker.join();
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::holds_alternative<presence::Shutdown>(*held));
}

// Hiding needs the game label, a live relay and no Quit. In the other cases the close is not
// refused, the window stays as it was and presence hears nothing.
TEST_F(LibTest, GameWindowCloseHidesToTheTrayOnlyWhileResident) {
  struct Case {
    const char* name;
    std::string label;
    bool quitting;
    bool relay_live;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"game, no relay: closes", "game", false, false, false},
      {"game, relay live: hidden instead", "game", false, true, true},
      {"game, relay live after Quit: closes", "game", true, true, false},
      {"boot, relay live: not handled here", "boot", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BROKER_STATE.quitting.store(c.quitting);
    BROKER_STATE.relay_live.store(c.relay_live);
    // Each case installs a new channel, so a message left from the case before cannot be taken for
    // this one's.
    auto rx = presence_receiver();
    FakeApp app;
    auto window = app.add_window(c.label);
    bool refused = false;
    on_window_event(*window, WindowEvent{WindowEvent::Kind::CloseRequested, [&] { refused = true; }});
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(window->visible, !c.refused);
    auto msg = rx.try_recv();
    // Checks both directions: a refused close sends a message, and one that goes through sends
    // none.
    ASSERT_EQ(msg.ok(), c.refused);
    if (msg.ok()) {
      auto* visible = std::get_if<presence::Visible>(&*msg.value);
      ASSERT_NE(visible, nullptr);
      EXPECT_FALSE(visible->visible);
    }
  }
}

// The fake window's hide call fails here. The close must still be refused and the presence message
// still sent, so neither may depend on the result of hiding.
TEST_F(LibTest, RefusedCloseStillTellsPresenceWhenHidingFails) {
  BROKER_STATE.relay_live.store(true);
  auto rx = presence_receiver();
  FakeApp app;
  auto game = app.add_window("game");
  game->fail.insert("hide");
  bool refused = false;
  on_window_event(*game, WindowEvent{WindowEvent::Kind::CloseRequested, [&] { refused = true; }});
  EXPECT_TRUE(refused);
  EXPECT_TRUE(rx.try_recv().ok());
}

// Every window starts hidden and must still be hidden afterwards: a second launch unminimizes and
// focuses one window, in that order, but does not show it.
TEST_F(LibTest, SecondInstanceFocusesGameElseBootWithoutShowing) {
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    std::string focused;  // empty: none
  };
  const std::vector<Case> cases = {
      {"game and boot: the game window", {"boot", "game"}, "game"},
      {"boot only: the boot window", {"boot"}, "boot"},
      {"no window: nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    for (const auto& label : c.windows) app.add_window(label)->visible = false;
    on_second_instance(app, {"quen-mar"}, "/tmp");
    for (const auto& label : c.windows) {
      auto calls = app.fake_window(label)->calls;
      // With no window to focus the expected label is empty and the list of windows too, so the
      // loop has nothing to check and the case only shows that the call copes.
      if (label == c.focused)
        EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "focus"}));
      else
        EXPECT_TRUE(calls.empty());
      EXPECT_FALSE(app.fake_window(label)->visible);
    }
  }
}

TEST_F(LibTest, SecondInstanceLogsArgumentsAndRoutesTheLinkEvenWhenFocusFails) {
  auto rx = presence_receiver();
  FakeApp app;
  auto boot = app.add_window("boot");
  boot->fail = {"unminimize", "focus"};
  LogCapture logs;
  on_second_instance(app, {"/opt/quen-mar", "--x", "mavo://10.0.0.5:1", "say \"hi\""}, "/home");
  EXPECT_TRUE(logs.has(R"(second instance: ["/opt/quen-mar", "--x", "mavo://10.0.0.5:1", "say \"hi\""])"));
  EXPECT_EQ(boot->calls, (std::vector<std::string>{"unminimize", "focus"}));
  std::lock_guard<std::mutex> lock(app.state().pending_link_mu);
  ASSERT_TRUE(app.state().pending_link);
  EXPECT_EQ(app.state().pending_link->server, "10.0.0.5:1");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);  // no presence message
}

TEST_F(LibTest, SecondInstanceWithoutLinkStillLogsAndFocuses) {
  FakeApp app;
  auto game = app.add_window("game", "https://quenmar.net/");
  // Even with the game already launched, a second start without a link must leave the window's
  // address as it was.
  app.state().launched.store(true);
  LogCapture logs;
  on_second_instance(app, {"quen-mar"}, "/");
  EXPECT_TRUE(logs.has(R"(second instance: ["quen-mar"])"));
  EXPECT_EQ(game->calls, (std::vector<std::string>{"unminimize", "focus"}));
  EXPECT_EQ(game->address, "https://quenmar.net/");
}

// Without an updater key there is no check to wait for, so updates_done must be set by the time
// setup returns.
TEST_F(LibTest, SetupWithoutUpdaterKeyOpensTheLaunchGateAndCreatesTheBootWindow) {
  FakeApp app;
  LogCapture logs;
  ASSERT_TRUE(setup(app, false, {"quen-mar"}));
  auto info = logs.messages(log::Level::Info);
  ASSERT_FALSE(info.empty());
  // rfind with position 0 tests for a prefix, so the origin that follows is left unchecked.
  EXPECT_EQ(info.front().rfind("Quenmar 1.38.0+1 starting; origin ", 0), 0u);
  EXPECT_TRUE(logs.has("no updater public key in this build - skipping update check"));
  EXPECT_TRUE(app.state().updates_done.load());
  EXPECT_EQ(app.created, (std::vector<std::string>{"boot"}));
  EXPECT_EQ(app.scheme_registrations, 1);
  EXPECT_EQ(app.deep_link_listeners.size(), 1u);
}

// A failed boot window ends setup with that error before the update step, so updates_done stays
// false and the skip message is not logged.
TEST_F(LibTest, SetupFailsWhenTheBootWindowCannotBeCreated) {
  FakeApp app;
  app.create_window_error = "no display";
  LogCapture logs;
  auto done = setup(app, false, {"quen-mar"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no display");
  EXPECT_FALSE(app.state().updates_done.load());
  EXPECT_FALSE(logs.has("no updater public key in this build - skipping update check"));
}

// Unlike a missing boot window, failed scheme registration is only logged; setup still succeeds
// and creates the window.
TEST_F(LibTest, SetupGoesOnWhenTheSchemesCannotBeRegistered) {
  FakeApp app;
  app.register_error = "no desktop database";
  LogCapture logs;
  ASSERT_TRUE(setup(app, false, {"quen-mar"}));
  EXPECT_TRUE(logs.has("could not register the deep link schemes: no desktop database"));
  EXPECT_EQ(app.created, (std::vector<std::string>{"boot"}));
}

TEST_F(LibTest, SetupRoutesTheCurrentLinksAfterTheCommandLine) {
  FakeApp app;
  app.current_links = std::vector<std::string>{"mavo://10.0.0.6:2"};
  ASSERT_TRUE(setup(app, false, {"quen-mar", "mavo://10.0.0.5:1"}));
  std::lock_guard<std::mutex> lock(app.state().pending_link_mu);
  ASSERT_TRUE(app.state().pending_link);
  EXPECT_EQ(app.state().pending_link->server, "10.0.0.6:2");
}

// The query's error must neither fail setup nor appear in the log, and the link from the command
// line stays pending.
TEST_F(LibTest, SetupIgnoresAFailingCurrentLinksQuery) {
  FakeApp app;
  app.current_links_error = "no links";
  LogCapture logs;
  ASSERT_TRUE(setup(app, false, {"quen-mar", "mavo://10.0.0.5:1"}));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("no links"), std::string::npos);
  std::lock_guard<std::mutex> lock(app.state().pending_link_mu);
  ASSERT_TRUE(app.state().pending_link);
  EXPECT_EQ(app.state().pending_link->server, "10.0.0.5:1");
}

}  // namespace
}  // namespace quenmar
