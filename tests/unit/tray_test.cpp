#include "tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "discord.hpp"
#include "fake_app.hpp"
#include "steam.hpp"

using namespace quenmar;
using namespace quenmar::testing;

namespace {

// The tray flag and the broker flags are process-wide; every test starts
// from a client that has shown no tray yet, and the presence worker's
// channel is replaced by one the test reads.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRAY_CREATED = false;
    TRAY_SHOWS = TrayShows::Unknown;
    BROKER_STATE.steam_connected = false;
    BROKER_STATE.quitting = false;
    auto [tx, rx] = channel<PresenceMsg>();
    presence_rx.emplace(std::move(rx));
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender.emplace(std::move(tx));
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender.reset();
    BROKER_STATE.steam_connected = false;
    BROKER_STATE.quitting = false;
  }

  // Posts a refresh and runs it at once. Tests that look at the moment between the two steps call
  // them separately.
  void refresh() {
    refresh_tray(app);
    app.run_posted();
  }
  std::shared_ptr<FakeTray> tray() {
    // Looks before indexing, because operator[] on a missing key would insert an empty entry and
    // break later checks that there are no trays.
    return app.trays.count("mavo-steam-tray") ? app.trays["mavo-steam-tray"] : nullptr;
  }
  // The presence messages sent so far, as Visible flags.
  std::vector<bool> visible_sent() {
    std::vector<bool> out;
    // Empties the channel, so each call returns only what was sent since the last one.
    for (auto r = presence_rx->try_recv(); r.ok(); r = presence_rx->try_recv()) {
      auto* v = std::get_if<presence::Visible>(&*r.value);
      EXPECT_NE(v, nullptr);
      if (v) out.push_back(v->visible);
    }
    return out;
  }

  FakeApp app;
  LogCapture logs;
  std::optional<Receiver<PresenceMsg>> presence_rx;
};

Menu expected_menu(const std::string& status) {
  return {MenuItem::item("status", status, false), MenuItem::item("open", "Open Quenmar", true),
          MenuItem::sep(), MenuItem::item("quit", "Quit", true)};
}

// Compares field by field, so a failure names the entry. The size check comes first and leaves
// this helper on a mismatch, which keeps want[i] in range.
void expect_menu(const Menu& menu, const std::string& status) {
  auto want = expected_menu(status);
  ASSERT_EQ(menu.size(), want.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, want[i].id) << i;
    EXPECT_EQ(menu[i].text, want[i].text) << i;
    EXPECT_EQ(menu[i].enabled, want[i].enabled) << i;
    EXPECT_EQ(menu[i].separator, want[i].separator) << i;
  }
}

}  // namespace

TEST_F(TrayTest, TextsAtCreationAndOnRefresh) {
  struct Case {
    const char* name;
    bool connected_at_creation;
    std::string created_status;
  };
  const std::vector<Case> cases = {
      {"created while connecting", false, "Steam: connecting…"},
      {"created by the ready refresh", true, "Steam: connected"},
  };
  for (const auto& c : cases) {
    SetUp();
    // The app is shared by both rows, so the first row's tray must go before the second can show
    // that nothing exists until the loop runs.
    app.trays.clear();
    logs.clear();
    // Set before the refresh, so the second row shows a menu that is already "connected" at
    // creation. The tooltip starts as plain "Quenmar" in both rows and gains "Steam ready" only on
    // a later refresh.
    BROKER_STATE.steam_connected = c.connected_at_creation;
    refresh_tray(app);
    EXPECT_TRUE(app.trays.empty()) << c.name << ": creation waits for the event loop";
    app.run_posted();
    ASSERT_NE(tray(), nullptr) << c.name;
    EXPECT_TRUE(TRAY_CREATED) << c.name;
    EXPECT_EQ(tray()->spec.tooltip, "Quenmar") << c.name;
    EXPECT_FALSE(tray()->spec.menu_on_left_click) << c.name;
    EXPECT_EQ(tray()->spec.icon.rgba, app.icon->rgba) << c.name;
    expect_menu(tray()->spec.menu, c.created_status);
    EXPECT_EQ(logs.messages(log::Level::Info),
              std::vector<std::string>{"tray: created (the client now stays resident for Steam)"})
        << c.name;
    EXPECT_EQ(logs.records().back().target, log::TRAY) << c.name;

    BROKER_STATE.steam_connected = true;
    logs.clear();
    refresh();
    EXPECT_EQ(tray()->spec.tooltip, "Quenmar — Steam ready") << c.name;
    expect_menu(tray()->spec.menu, "Steam: connected");
    BROKER_STATE.steam_connected = false;
    refresh();
    EXPECT_EQ(tray()->spec.tooltip, "Quenmar") << c.name;
    expect_menu(tray()->spec.menu, "Steam: connecting…");
    EXPECT_EQ(app.tray_creations, 1) << c.name;
    // Two refreshes follow the creation, one connected and one not. The texts given at creation do
    // not count as a set.
    EXPECT_EQ(tray()->tooltip_sets, 2) << c.name;
    EXPECT_EQ(tray()->menu_sets, 2) << c.name;
    EXPECT_TRUE(logs.records().empty()) << c.name << ": refreshes log nothing";
    // SetUp does not touch this counter, so without the line the second row would count two
    // creations.
    app.tray_creations = 0;
  }
}

TEST_F(TrayTest, FailedCreationIsRetriedOnTheNextRefresh) {
  struct Case {
    const char* name;
    bool no_icon;
    std::optional<std::string> create_error;
    std::string logged;
    int creation_attempts;
  };
  const std::vector<Case> cases = {
      {"no window icon", true, std::nullopt,
       "tray: this build has no window icon, so there is nothing to show", 0},
      {"no indicator library", false, "no indicator library found",
       "tray: could not create the icon: no indicator library found", 1},
  };
  for (const auto& c : cases) {
    SetUp();
    FakeApp fresh;
    // Kept so that the cause of the failure can be taken away later in the row.
    auto icon = fresh.icon;
    if (c.no_icon) fresh.icon.reset();
    fresh.create_tray_error = c.create_error;
    logs.clear();
    // Two attempts, each with its own error line, show that a failure is not remembered as a
    // created tray.
    for (int i = 0; i < 2; ++i) {
      refresh_tray(fresh);
      fresh.run_posted();
    }
    EXPECT_FALSE(TRAY_CREATED) << c.name;
    EXPECT_TRUE(fresh.trays.empty()) << c.name;
    // Without an icon the code gives up before asking for a tray, so 2 * 0 gives no attempts. With
    // the library missing it asks each time, so 2 * 1 gives two.
    EXPECT_EQ(fresh.tray_creations, 2 * c.creation_attempts) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Error), (std::vector<std::string>{c.logged, c.logged})) << c.name;

    fresh.icon = icon;
    fresh.create_tray_error.reset();
    // With the cause gone, the same app gets its tray on the next refresh, without a restart.
    refresh_tray(fresh);
    fresh.run_posted();
    EXPECT_TRUE(TRAY_CREATED) << c.name;
    ASSERT_EQ(fresh.trays.size(), 1u) << c.name;
    EXPECT_EQ(fresh.trays.begin()->second->spec.tooltip, "Quenmar") << c.name;
  }
}

TEST_F(TrayTest, UnreachableEventLoopChangesNothing) {
  app.post_fails = true;
  refresh_tray(app);
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"tray: could not reach the event loop: event loop is gone"});
  EXPECT_EQ(app.tray_creations, 0);
  EXPECT_FALSE(TRAY_CREATED);

  // A refresh that the loop drops unrun, as it does once it has ended,
  // does not keep later ones from being queued.
  {
    FakeApp ending;
    refresh_tray(ending);
  }
  app.post_fails = false;
  refresh_tray(app);
  EXPECT_EQ(app.run_posted(), 1);
  EXPECT_TRUE(TRAY_CREATED);
}

TEST_F(TrayTest, RefreshOfAMissingTrayIsSilent) {
  // Claims that a tray was created although the app has none. The refresh must then neither create
  // one nor complain.
  TRAY_CREATED = true;
  refresh();
  EXPECT_EQ(app.tray_creations, 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(TrayTest, RefreshesFromTwoThreadsCreateOnce) {
  std::thread a([&] { refresh_tray(app); });
  std::thread b([&] { refresh_tray(app); });
  a.join();
  b.join();
  EXPECT_EQ(app.run_posted(), 1) << "the second refresh joins the one already waiting";
  EXPECT_EQ(app.tray_creations, 1);
  ASSERT_NE(tray(), nullptr);
  EXPECT_EQ(tray()->tooltip_sets, 0);

  // A later refresh from another thread finds the tray and only refreshes it.
  BROKER_STATE.steam_connected = true;
  std::thread([&] { refresh_tray(app); }).join();
  EXPECT_EQ(app.run_posted(), 1);
  EXPECT_EQ(app.tray_creations, 1);
  EXPECT_EQ(tray()->tooltip_sets, 1);
  EXPECT_EQ(tray()->menu_sets, 1);
}

// A backend that repeats "ready" must not fill the event loop: refreshes
// join the one already waiting, and one that would change nothing is not
// queued at all. Each row is a burst of refreshes with the flag it sets.
TEST_F(TrayTest, RefreshesCoalesceAndUselessOnesAreNotQueued) {
  struct Burst {
    const char* name;
    bool connected;
    int posts;
    std::string tooltip;
    std::string status;
    int tooltip_sets;
  };
  const std::vector<Burst> bursts = {
      {"the first creates the tray", true, 1, "Quenmar", "Steam: connected", 0},
      {"the creation tooltip is replaced once", true, 1, "Quenmar — Steam ready", "Steam: connected", 1},
      {"then ready changes nothing", true, 0, "Quenmar — Steam ready", "Steam: connected", 1},
      {"a change of the flag refreshes once", false, 1, "Quenmar", "Steam: connecting…", 2},
      {"and only once", false, 0, "Quenmar", "Steam: connecting…", 2},
  };
  for (const auto& b : bursts) {
    BROKER_STATE.steam_connected = b.connected;
    std::thread sender([&] {
      for (int i = 0; i < 5000; ++i) refresh_tray(app);
    });
    sender.join();
    EXPECT_EQ(app.run_posted(), b.posts) << b.name;
    ASSERT_NE(tray(), nullptr) << b.name;
    EXPECT_EQ(tray()->spec.tooltip, b.tooltip) << b.name;
    expect_menu(tray()->spec.menu, b.status);
    EXPECT_EQ(tray()->tooltip_sets, b.tooltip_sets) << b.name;
  }
  EXPECT_EQ(app.tray_creations, 1);

  // A tray that could not be found is looked for again by the next refresh.
  auto kept = tray();
  app.trays.clear();
  BROKER_STATE.steam_connected = true;
  refresh();
  app.trays["mavo-steam-tray"] = kept;
  refresh_tray(app);
  EXPECT_EQ(app.run_posted(), 1);
  EXPECT_EQ(kept->spec.tooltip, "Quenmar — Steam ready");
}

TEST_F(TrayTest, MenuEvents) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> window_calls;
    std::vector<int> exits;
    bool quitting;
    std::vector<bool> visible;
  };
  const std::vector<Case> cases = {
      {"open brings the game window back", "open", {"show", "unminimize", "focus"}, {}, false, {true}},
      {"quit ends the residency and exits", "quit", {}, {0}, true, {}},
      {"the status item does nothing", "status", {}, {}, false, {}},
      {"an unknown id does nothing", "other", {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    // Trays and exits are recorded in the app, so a new one for each row keeps the expected lists
    // exact.
    FakeApp fresh;
    auto game = fresh.add_window("game");
    game->visible = false;
    BROKER_STATE.relay_live = true;
    refresh_tray(fresh);
    fresh.run_posted();
    ASSERT_EQ(fresh.trays.size(), 1u) << c.name;
    // Through the handler the tray was given, as the desktop would call it.
    fresh.trays.begin()->second->spec.on_menu_event(c.id);
    EXPECT_EQ(game->calls, c.window_calls) << c.name;
    EXPECT_EQ(fresh.exits, c.exits) << c.name;
    EXPECT_EQ(BROKER_STATE.quitting.load(), c.quitting) << c.name;
    // Only "open" announces the game as visible. Quitting must not, so its expected list is empty.
    EXPECT_EQ(visible_sent(), c.visible) << c.name;
    BROKER_STATE.relay_live = false;
  }
}

TEST_F(TrayTest, FailingWindowOperationsDoNotStopTheOthers) {
  auto game = app.add_window("game");
  // The fake notes each call even if it fails, so the full list shows that one failure does not
  // skip the next step. The presence message is still sent, and nothing is logged.
  game->fail = {"show", "unminimize", "focus"};
  show_game(app);
  EXPECT_EQ(game->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(visible_sent(), std::vector<bool>{true});
  EXPECT_TRUE(logs.records().empty());
}

// Kind, button and state must all match. Each other row differs from the first in one of them, so
// checking only two would let one through.
TEST_F(TrayTest, IconEventsOnlyALeftReleaseShowsTheGame) {
  using E = TrayIconEvent;
  struct Case {
    const char* name;
    E event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {"left click released", {E::Kind::Click, E::Button::Left, E::State::Up}, true},
      {"left button pressed", {E::Kind::Click, E::Button::Left, E::State::Down}, false},
      {"right click", {E::Kind::Click, E::Button::Right, E::State::Up}, false},
      {"middle click", {E::Kind::Click, E::Button::Middle, E::State::Up}, false},
      {"double click", {E::Kind::DoubleClick, E::Button::Left, E::State::Up}, false},
      {"pointer enters", {E::Kind::Enter, E::Button::Left, E::State::Up}, false},
      {"pointer moves", {E::Kind::Move, E::Button::Left, E::State::Up}, false},
      {"pointer leaves", {E::Kind::Leave, E::Button::Left, E::State::Up}, false},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    auto game = fresh.add_window("game");
    on_tray_icon_event(fresh, c.event);
    EXPECT_EQ(!game->calls.empty(), c.shows) << c.name;
    // Reading the messages also empties the channel, so a row that wrongly sent one fails here and
    // does not affect the next.
    EXPECT_EQ(visible_sent(), c.shows ? std::vector<bool>{true} : std::vector<bool>{}) << c.name;
  }
}

TEST_F(TrayTest, NothingToShowWithoutAGameWindow) {
  // Another window is open, to show that it is not shown in the game's place.
  app.add_window("boot");
  on_tray_menu_event(app, "open");
  // The default event has to count as a left release, since the second warning expected below
  // depends on it.
  on_tray_icon_event(app, TrayIconEvent{});
  EXPECT_EQ(logs.messages(log::Level::Warn),
            (std::vector<std::string>{"tray: the game window is gone, nothing to show",
                                      "tray: the game window is gone, nothing to show"}));
  EXPECT_TRUE(app.fake_window("boot")->calls.empty());
  EXPECT_TRUE(visible_sent().empty());
}
