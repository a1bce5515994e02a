// The page command table: the command form, the query functions and every
// row's effects and records.
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_app.hpp"
#include "handoff_recorder.hpp"
#include "scoped_env.hpp"
#include "steam.hpp"

namespace quenmar {
namespace {

using testing::FakeApp;
using testing::HandoffRecorder;
using testing::LogCapture;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

Url parse(const std::string& address) {
  auto url = Url::parse(address);
  EXPECT_TRUE(url) << address;
  return *url;
}

// Runs commands against a fake application and collects what they log and hand on. The broker
// flags are global and outlive a test, so they are reset on both sides of each one; otherwise a
// relay left live would turn a later quit into hiding.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { reset_broker(); }
  void TearDown() override { reset_broker(); }
  static void reset_broker() {
    BROKER_STATE.quitting = false;
    BROKER_STATE.relay_live = false;
  }
  void run(const std::string& address) { dispatch_command(app, parse(address)); }
  // Records at warn, info and error: what a command reports beyond its debug line.
  Strings reported() {
    Strings out;
    for (auto& r : logs.records())
      if (r.level != log::Level::Debug) out.push_back(r.message);
    return out;
  }

  FakeApp app;
  LogCapture logs;
  HandoffRecorder handoffs;
};

// The group is the host and the action is the path without its leading slashes. "app//quit"
// therefore still quits, while "app/quit/" keeps its last slash, looks up "quit/" and finds
// nothing. Matching is exact, so a change of case also makes a command unknown.
TEST_F(Bridge, CommandFormIsReadFromHostAndPathByteForByte) {
  struct Case {
    std::string name, address, debug_line;
    bool known;
  };
  std::vector<Case> cases = {
      {"plain command", "mavocmd://app/quit", "bridge command app/quit", true},
      {"leading slashes of the path are removed", "mavocmd://app//quit", "bridge command app/quit", true},
      {"a trailing slash stays", "mavocmd://app/quit/", "bridge command app/quit/", false},
      {"group is case-sensitive", "mavocmd://APP/quit", "bridge command APP/quit", false},
      {"action is case-sensitive", "mavocmd://app/Quit", "bridge command app/Quit", false},
      {"unknown group", "mavocmd://nope/quit", "bridge command nope/quit", false},
      {"no action", "mavocmd://app", "bridge command app/", false},
      {"empty group", "mavocmd:///quit", "bridge command /quit", false},
  };
  for (const auto& c : cases) {
    logs.clear();
    // Exits pile up in the shared fake, so without this a row that should not quit would see the
    // code left by an earlier one.
    app.exits.clear();
    run(c.address);
    auto records = logs.records();
    ASSERT_FALSE(records.empty()) << c.name;
    // The debug line comes before the lookup's outcome, so unknown commands leave it too.
    EXPECT_EQ(records[0].level, log::Level::Debug) << c.name;
    EXPECT_EQ(records[0].target, log::BRIDGE) << c.name;
    EXPECT_EQ(records[0].message, c.debug_line) << c.name;
    if (c.known) {
      EXPECT_EQ(app.exits, (std::vector<int>{0})) << c.name;
      EXPECT_TRUE(reported().empty()) << c.name;
    } else {
      EXPECT_TRUE(app.exits.empty()) << c.name;
      // The warning quotes the address as it was sent, whereas the debug line shows the group and
      // action taken from it.
      EXPECT_EQ(reported(), Strings{"unknown bridge command: " + c.address}) << c.name;
      EXPECT_EQ(records.back().level, log::Level::Warn) << c.name;
    }
  }
}

// Only the exact values "on" and "off" set a state. Anything else, including no value, an empty
// one or "OFF", flips the current state. When that state cannot be read it counts as windowed, so
// the flip turns fullscreen on, even in the row where it was on already.
TEST_F(Bridge, FullscreenModes) {
  struct Case {
    std::string name, query;
    bool initially;
    bool query_fails;
    bool expected;
  };
  std::vector<Case> cases = {
      {"no query toggles on", "", false, false, true},
      {"no query toggles off", "", true, false, false},
      {"capitalised OFF toggles", "?mode=OFF", true, false, false},
      {"capitalised OFF toggles on too", "?mode=OFF", false, false, true},
      {"off leaves fullscreen", "?mode=off", true, false, false},
      {"off stays off", "?mode=off", false, false, false},
      {"on enters fullscreen", "?mode=on", false, false, true},
      {"on stays on", "?mode=on", true, false, true},
      {"first value wins", "?mode=on&mode=off", false, false, true},
      {"empty value toggles", "?mode=", true, false, false},
      {"unreadable state turns it on", "?mode=toggle", true, true, true},
  };
  for (const auto& c : cases) {
    auto game = app.add_window("game");
    game->fullscreen = c.initially;
    // Makes only the reading fail; setting the state still works.
    if (c.query_fails) game->fail.insert("is_fullscreen");
    logs.clear();
    run("mavocmd://app/fullscreen" + c.query);
    EXPECT_EQ(game->fullscreen, c.expected) << c.name;
    EXPECT_TRUE(reported().empty()) << c.name;
  }
}

// A missing window is an ordinary situation and stays silent, but a window that refuses the change
// is reported as an error.
TEST_F(Bridge, FullscreenWithoutGameWindowOrFailingSet) {
  run("mavocmd://app/fullscreen?mode=on");
  EXPECT_TRUE(reported().empty());

  auto game = app.add_window("game");
  game->fail.insert("set_fullscreen(true)");
  run("mavocmd://app/fullscreen?mode=on");
  // The phrase appears twice because the command's own message is followed by the error text of
  // the fake window, which happens to read the same.
  EXPECT_EQ(reported(), Strings{"set_fullscreen(true) failed: set_fullscreen(true) failed"});
  EXPECT_EQ(logs.records().back().level, log::Level::Error);
  EXPECT_EQ(logs.records().back().target, log::BRIDGE);
}

TEST_F(Bridge, WindowCommandsActOnTheWindowTheyName) {
  struct Case {
    std::string address, label, call;
  };
  std::vector<Case> cases = {
      {"mavocmd://app/minimize", "game", "minimize"},
      {"mavocmd://boot/minimize", "boot", "minimize"},
      {"mavocmd://boot/drag", "boot", "start_dragging"},
  };
  // Both windows are present in each round, so the test shows that the command reached the named
  // one and left the other alone.
  for (const auto& c : cases) {
    auto game = app.add_window("game");
    auto boot = app.add_window("boot");
    run(c.address);
    // These refer to shared pointers held by the test, so the fake window stays valid after it is
    // erased from the application below.
    auto& target = c.label == "game" ? game : boot;
    auto& other = c.label == "game" ? boot : game;
    EXPECT_EQ(target->calls, Strings{c.call}) << c.address;
    EXPECT_TRUE(other->calls.empty()) << c.address;

    // A failing operation and a missing window both end silently.
    target->fail.insert(c.call);
    run(c.address);
    // The window goes from the application's table, so this last run finds no target at all.
    app.windows.erase(c.label);
    run(c.address);
    EXPECT_TRUE(reported().empty()) << c.address;
  }
}

// A quit becomes hiding only when the relay is live and no quit was chosen before; quitting wins
// when both flags are set. On the hiding path the presence is sent before the tray is refreshed,
// and both happen even when there is no game window to hide.
TEST_F(Bridge, QuitFollowsTheResidencyRule) {
  struct Case {
    std::string name;
    bool quitting, relay_live, has_game;
    std::vector<int> exits;
    Strings handed;
    bool hidden;
  };
  const std::string info = "quit requested while the Steam relay is live - hiding to the tray";
  std::vector<Case> cases = {
      {"no relay: exit", false, false, true, {0}, {}, false},
      {"tray quit chosen: exit even with relay", true, true, true, {0}, {}, false},
      {"relay live: hide to tray",
       false,
       true,
       true,
       {},
       {"send_presence Visible(false)", "refresh_tray"},
       true},
      {"relay live, no game window",
       false,
       true,
       false,
       {},
       {"send_presence Visible(false)", "refresh_tray"},
       false},
  };
  for (const auto& c : cases) {
    // Removes the window of the row before, so the row without a game window really has none.
    app.windows.clear();
    app.exits.clear();
    handoffs.calls.clear();
    logs.clear();
    BROKER_STATE.quitting = c.quitting;
    BROKER_STATE.relay_live = c.relay_live;
    std::shared_ptr<testing::FakeWindow> game;
    if (c.has_game) game = app.add_window("game");
    run("mavocmd://app/quit");
    EXPECT_EQ(app.exits, c.exits) << c.name;
    EXPECT_EQ(handoffs.calls, c.handed) << c.name;
    // The last row adds no window, leaving this pointer null.
    if (game) {
      EXPECT_EQ(!game->visible, c.hidden) << c.name;
    }
    // Rows that hand something on are the hiding ones, and only those write the info record. An
    // exit is silent.
    EXPECT_EQ(reported(), c.handed.empty() ? Strings{} : Strings{info}) << c.name;
  }
}

TEST_F(Bridge, BootQuitAlwaysAsksForAnOrdinaryExit) {
  // The run-event handler, not the table, refuses it while the relay runs.
  BROKER_STATE.relay_live = true;
  run("mavocmd://boot/quit");
  // With the same flag set, app/quit would hide the window and exit nothing. This command records
  // exit code 0 and hands nothing on.
  EXPECT_EQ(app.exits, (std::vector<int>{0}));
  EXPECT_TRUE(handoffs.calls.empty());
}

// An absent key and an empty value differ: "gamedir" without g hands on nothing, while "g=" hands
// on an empty string, seen as the trailing space in the record. Values are decoded first, so
// "abc+def" arrives as "abc def". Key names are case-sensitive, so "URL" is not "url".
TEST_F(Bridge, ValueCommandsHandTheirFirstDecodedValueOn) {
  struct Case {
    std::string address;
    Strings handed;
  };
  std::vector<Case> cases = {
      {"mavocmd://app/open?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1",
       {"open_external https://example.com/a?b=1"}},
      {"mavocmd://app/open?url=a&url=b", {"open_external a"}},
      {"mavocmd://app/open", {}},
      {"mavocmd://app/open?URL=x", {}},
      {"mavocmd://boot/browser", {"open_external https://quenmar.net"}},
      {"mavocmd://steam/pair?token=abc+def", {"accept_pairing_token abc def"}},
      {"mavocmd://steam/pair", {}},
      {"mavocmd://steam/gamedir?g=ferro", {"send_to_broker ferro"}},
      {"mavocmd://steam/gamedir?g=", {"send_to_broker "}},
      {"mavocmd://steam/gamedir?dir=x", {}},
      {"mavocmd://presence/set?p=eyJ9", {"set_page_card eyJ9"}},
      {"mavocmd://presence/set", {}},
      {"mavocmd://presence/clear", {"send_presence Clear"}},
      {"mavocmd://presence/resume", {"send_presence Resume"}},
  };
  // The boot/browser row expects the built-in origin, which a value in the tester's environment
  // would replace.
  ScopedEnv origin("MAVO_ORIGIN", nullptr);
  for (const auto& c : cases) {
    handoffs.calls.clear();
    logs.clear();
    run(c.address);
    EXPECT_EQ(handoffs.calls, c.handed) << c.address;
    EXPECT_TRUE(reported().empty()) << c.address;
  }
}

// One info line lists everything the page reported, then the warnings follow. Pacing warns from
// 1.5 times the median upwards: with a median of 10, 15 warns and 14.99 does not. It needs both
// figures and a median that is not zero. If the first median is "abc", the later 10 is not used
// instead.
TEST_F(Bridge, DiagReportsCapabilitiesAndWarnsOnGaps) {
  const std::string pacing =
      "frame pacing is uneven: p99 15.00 ms vs median 10.00 ms - the panel is skipping refresh intervals "
      "even if "
      "raf_fps looks right (try MAVO_QUEUED_FRAMES=off / 2 to A/B the swap-chain setting)";
  // A capability is tested for each pair that carries its key, and only the exact value "true"
  // passes. Of "no", "true" and an empty value two fail, giving two warnings. A key that was never
  // sent gives none.
  auto missing = [](const std::string& key) {
    return "webview is MISSING " + key +
           " - the game will fall back or degrade (audio needs sab+isolated+worklet; rendering needs webgl2)";
  };
  // The value is quoted in the message, so the expected text is built from it. Anything but
  // "granted" warns.
  auto mic = [](const std::string& value) {
    return "microphone permission is '" + value +
           "', expected 'granted' - the media-capture auto-grant did not take effect, so voice chat will "
           "prompt "
           "the player mid-game";
  };
  struct Case {
    std::string name, query;
    Strings warnings;
  };
  std::vector<Case> cases = {
      {"probe error only", "probe_error=boom", {}},
      {"p99 exactly 1.5 times the median", "raf_med_ms=10&raf_p99_ms=15", {pacing}},
      {"p99 just under", "raf_med_ms=10&raf_p99_ms=14.99", {}},
      {"zero median never warns", "raf_med_ms=0&raf_p99_ms=15", {}},
      {"unparsable first median hides a later one", "raf_med_ms=abc&raf_med_ms=10&raf_p99_ms=50", {}},
      {"only one figure", "raf_p99_ms=50", {}},
      {"missing sab and unexpected mic", "sab=false&mic=prompt", {missing("sab"), mic("prompt")}},
      {"all present, no webgl2 key", "sab=true&wasm=true&worklet=true&isolated=true&mic=granted", {}},
      {"values compared exactly", "wasm=TRUE&isolated=1", {missing("wasm"), missing("isolated")}},
      {"a key given twice is tested twice",
       "webgl2=no&webgl2=true&webgl2=",
       {missing("webgl2"), missing("webgl2")}},
  };
  for (const auto& c : cases) {
    logs.clear();
    run("mavocmd://app/diag?" + c.query);
    std::string spaced = c.query;
    // Enough to predict the info line here, because no query in this table holds an escape or a
    // "+".
    std::replace(spaced.begin(), spaced.end(), '&', ' ');
    // Order matters in the comparison: the info line first, then warnings in the order of the row.
    Strings expected = {"webview capabilities: " + spaced};
    expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(reported(), expected) << c.name;
  }
}

TEST_F(Bridge, DiagInfoLineShowsDecodedPairs) {
  run("mavocmd://app/diag");
  run("mavocmd://app/diag?a=1+2&&b&c=%41%3D");
  // Pairs are shown after decoding. "1+2" becomes "1 2", the empty piece between the two "&" is
  // dropped, "b" gains an "=" with nothing after it, and "%41%3D" becomes "A=". Without a query
  // the line simply ends after its colon and space.
  EXPECT_EQ(reported(), (Strings{"webview capabilities: ", "webview capabilities: a=1 2 b= c=A="}));
}

// The site's version must equal the build's in full, suffix included. The page has to send the
// plus as "%2B", since a bare one decodes to a space and is reported as a mismatch. An absent
// agent leaves the stored one alone, while an empty one replaces it.
TEST_F(Bridge, BootReadyComparesVersionsStoresTheAgentAndOpensItsGate) {
  struct Case {
    std::string name, query;
    Strings records;
    std::optional<std::string> agent;
  };
  const std::string before = "earlier agent";
  std::vector<Case> cases = {
      {"matching version",
       "sitever=1.38.0%2B1&ua=Mozilla%2F5.0%20X",
       {"version 1.38.0+1 (matches the live changelog)"},
       "Mozilla/5.0 X"},
      {"site without the build suffix",
       "sitever=1.38.0",
       {"version mismatch: this build is 1.38.0+1, the site is on 1.38.0"},
       before},
      {"newer site",
       "ua=x&sitever=1.39.0",
       {"version mismatch: this build is 1.38.0+1, the site is on 1.39.0"},
       "x"},
      {"unescaped plus reads as a space",
       "sitever=1.38.0+1",
       {"version mismatch: this build is 1.38.0+1, the site is on 1.38.0 1"},
       before},
      {"empty agent is stored as empty", "ua=", {}, ""},
      {"first agent wins", "ua=a&ua=b", {}, "a"},
      {"nothing reported", "", {}, before},
  };
  for (const auto& c : cases) {
    // A new application per row, because the ready flag stays set once a command has set it and
    // would hide a row that failed to do so.
    FakeApp fresh;
    fresh.state().reported_user_agent = before;
    logs.clear();
    handoffs.calls.clear();
    // The "?" is added only with a query, so the last row tests an address that has none.
    dispatch_command(fresh, parse("mavocmd://boot/ready" + (c.query.empty() ? "" : "?" + c.query)));
    EXPECT_EQ(reported(), c.records) << c.name;
    for (auto& r : logs.records()) {
      if (r.level != log::Level::Debug) {
        EXPECT_EQ(r.target, log::BRIDGE) << c.name;
      }
    }
    EXPECT_EQ(fresh.state().reported_user_agent, c.agent) << c.name;
    EXPECT_TRUE(fresh.state().boot_ready.load()) << c.name;
    // The launch is tried exactly once per row, whether the versions match, differ or were not
    // sent.
    EXPECT_EQ(handoffs.calls, Strings{"try_launch"}) << c.name;
  }
}

// The value is decoded before it is parsed and must be a decimal number from end to end. "%2B4"
// becomes "+4" and is accepted, "%201" becomes " 1" and is not. Partial numbers such as "1x" and
// "1e" give nothing rather than 1, and so do hexadecimal, infinity and NaN.
TEST(QueryFunctions, NumbersParseOnlyAsWholeDecimals) {
  struct Case {
    std::string value;
    std::optional<double> expected;
  };
  std::vector<Case> cases = {
      {"1.5", 1.5},
      {"-2e3", -2000},
      {"%2B4", 4},
      {".5", 0.5},
      {"7.", 7},
      {"1E-2", 0.01},
      {"", std::nullopt},

      {"%201", std::nullopt},
      {"1x", std::nullopt},
      {"1e", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    Url url = parse("mavocmd://app/diag?n=" + c.value);
    EXPECT_EQ(query_number(url, "n"), c.expected) << c.value;
  }
  // "+" in a query reads as a space, so "n=+1" is " 1" and does not parse.
  EXPECT_EQ(query_number(parse("mavocmd://a/b?n=+1"), "n"), std::nullopt);
  // An absent key gives the same empty result as an unreadable number.
  EXPECT_EQ(query_number(parse("mavocmd://a/b?m=1"), "n"), std::nullopt);
}

TEST(QueryFunctions, ValuesAndPairs) {
  // One query holds the awkward forms together: a repeated key whose first value is empty, an
  // escaped key ("%6B2" is "k2"), a key without "=", an empty piece and a value that contains "=".
  Url url = parse("mavocmd://a/b?k=&k=second&%6B2=v%20w&flag&&x=1=2");
  // The first occurrence decides even when empty; "second" is not used in its place.
  EXPECT_EQ(query_value(url, "k"), std::optional<std::string>(""));
  EXPECT_EQ(query_value(url, "k2"), std::optional<std::string>("v w"));
  EXPECT_EQ(query_value(url, "flag"), std::optional<std::string>(""));
  // Only the first "=" separates key from value.
  EXPECT_EQ(query_value(url, "x"), std::optional<std::string>("1=2"));
  EXPECT_EQ(query_value(url, "K"), std::nullopt);
  // Unlike query_value, this keeps repeated keys, in the order they were sent.
  EXPECT_EQ(collect_query_pairs(url), (Strings{"k=", "k=second", "k2=v w", "flag=", "x=1=2"}));
  EXPECT_TRUE(collect_query_pairs(parse("mavocmd://a/b")).empty());
}

}  // namespace
}  // namespace quenmar
