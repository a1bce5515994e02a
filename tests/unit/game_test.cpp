/*
 * Checks the game window from launch to title commands: when it is created and with what
 * parameters, how it is revealed, and which documents may reach the shell through a title, a
 * microphone request or a download. The code under test runs against FakeApp, with its threads
 * held in ThreadCapture, so a launch moves on only when a test lets it. First the captured thread
 * runs and posts its work, then run_posted() carries that work out. Many tests loop over a table
 * of cases and give each case a FakeApp of its own where state would carry over.
 */
#include "game.hpp"

#include <gtest/gtest.h>

#include "boot.hpp"
#include "config.hpp"
#include "deeplink.hpp"
#include "fake_app.hpp"
#include "game_threads.hpp"

using namespace quenmar;
using namespace quenmar::testing;

namespace {

// Begins with the one space that separates it from the browser's part of the user agent. The page
// script test expects the same version, so both strings have to change together.
const std::string VERSION_SUFFIX = " QuenmarDesktop/1.38.0+1";

class GameTest : public ::testing::Test {
 protected:
  // Unsets both variables first, so that values in the environment of whoever runs the tests
  // cannot change the origin or the fullscreen default. A test that needs one sets it again.
  GameTest() {
    env.set("MAVO_ORIGIN", std::nullopt);
    env.set("MAVO_FULLSCREEN", std::nullopt);
  }

  // Opens both gates and runs the launch to its end.
  void launch_now() {
    // The order matters: with both gates open try_launch() starts a thread, run_next() runs it and
    // so queues the work, and run_posted() then creates the window. The watchdog started on the
    // way is left waiting in threads. A test that needs a link or an error in place has to set it
    // before this call.
    app.state().boot_ready = true;
    app.state().updates_done = true;
    try_launch(app);
    threads.run_next();
    app.run_posted();
  }

  std::size_t count_calls(const std::shared_ptr<FakeWindow>& w, const std::string& call) {
    return std::count(w->calls.begin(), w->calls.end(), call);
  }

  EnvGuard env;
  ThreadCapture threads;
  FakeApp app;
  LogCapture logs;
};

TEST_F(GameTest, ComposedUserAgent) {
  struct Case {
    const char* name;
    std::optional<std::string> reported;
    std::string expected;
  };
  const std::string builtin(BUILTIN_USER_AGENT);
  const std::vector<Case> cases = {
      {"nothing reported gives the builtin", std::nullopt, builtin + VERSION_SUFFIX},
      {"empty report gives the builtin", "", builtin + VERSION_SUFFIX},
      {"spaces only give the builtin", "   ", builtin + VERSION_SUFFIX},
      {"trailing space is trimmed to one separator", "Mozilla/5.0 Test ",
       "Mozilla/5.0 Test" + VERSION_SUFFIX},
      {"white space at both ends is trimmed", "\t UA/1\n", "UA/1" + VERSION_SUFFIX},
      {"inner spaces stay", "A  B", "A  B" + VERSION_SUFFIX},
  };
  // In the case with a tab and a newline, trimming leaves UA/1 and the suffix then adds its own
  // single space. White space inside the report is not touched, so A and B keep their two spaces.
  for (const auto& c : cases) EXPECT_EQ(compose_user_agent(c.reported), c.expected) << c.name;
  // Pins the length of the builtin text, so an accidental edit shows up here. The cases above
  // compare against the constant itself and would pass with other text.
  EXPECT_EQ(builtin.size(), 101u);
}

TEST_F(GameTest, PageScriptHasItsValuesFilledIn) {
  const std::string script = page_script();
  EXPECT_NE(script.find("var VERSION = \"1.38.0+1\";"), std::string::npos);
  EXPECT_NE(script.find("var PLATFORM = \"linux\";"), std::string::npos);
  EXPECT_NE(script.find("var MARK = \"mavocmd:\";"), std::string::npos);
  EXPECT_NE(script.find("var PART_MARK = \"#\";"), std::string::npos);
  EXPECT_NE(script.find("var TITLE_UNITS = 1000;"), std::string::npos);
  EXPECT_NE(script.find("var LONGEST = 8207;"), std::string::npos);
  for (const char* placeholder : {"__MAVO_VERSION__", "__MAVO_PLATFORM__", "__MAVO_MARK__",
                                  "__MAVO_PART_MARK__", "__MAVO_TITLE_UNITS__", "__MAVO_LONGEST_COMMAND__"})
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  EXPECT_EQ(page_script(), script);
}

TEST_F(GameTest, LaunchWaitsForBothGates) {
  app.add_window("boot");
  struct Case {
    const char* name;
    bool boot_ready, updates_done;
  };
  for (const auto& c : std::vector<Case>{{"neither gate", false, false},
                                         {"only boot ready", true, false},
                                         {"only updates done", false, true}}) {
    app.state().boot_ready = c.boot_ready;
    app.state().updates_done = c.updates_done;
    try_launch(app);
    EXPECT_TRUE(threads.started.empty()) << c.name;
  }
  EXPECT_FALSE(app.state().launched);
}

TEST_F(GameTest, LaunchGateRunTwiceCreatesOneWindow) {
  auto boot = app.add_window("boot");
  app.state().boot_ready = true;
  app.state().updates_done = true;
  {
    // The value is written under its mutex, and the braces end the lock before the launch starts.
    // The trailing space has to be gone from the composed string checked below.
    std::lock_guard<std::mutex> lock(app.state().reported_user_agent_mu);
    app.state().reported_user_agent = "Reported/2 ";
  }
  try_launch(app);
  try_launch(app);
  // The gate does not stop the second call: both start a thread and both queue work. Which of them
  // creates the window is decided on the event loop, where the first piece of work creates it and
  // the second finds the launch done and uses the existing window.
  ASSERT_EQ(threads.started.size(), 2u);
  threads.run_next();
  threads.run_next();
  EXPECT_EQ(app.run_posted(), 2);

  EXPECT_EQ(app.created, std::vector<std::string>{"game"});
  EXPECT_TRUE(app.state().launched);
  EXPECT_TRUE(logs.has("game window user agent: Reported/2" + VERSION_SUFFIX));
  EXPECT_TRUE(logs.has("loading https://quenmar.net/"));
  EXPECT_TRUE(logs.has("launch() called again; routing into the existing window"));
  const std::string starting = boot_script("status", "Starting…");
  EXPECT_EQ(boot->scripts, (std::vector<std::string>{starting, starting}));
  EXPECT_EQ(app.fake_window("game")->spec.user_agent, "Reported/2" + VERSION_SUFFIX);

  // A link routed after the launch goes into the existing window at the next call.
  store_pending_link(app.state(), DeepLink{"10.0.0.2:7777", MOD_LUMBRA});
  // Takes the same path as the second call, but now with a link to use, so the existing window is
  // navigated and created keeps its one entry.
  try_launch(app);
  threads.settle(app);
  auto game = app.fake_window("game");
  EXPECT_EQ(game->address, play_url(DeepLink{"10.0.0.2:7777", MOD_LUMBRA}).href());
  EXPECT_EQ(app.created.size(), 1u);
}

TEST_F(GameTest, GameWindowParameters) {
  launch_now();
  auto game = app.fake_window("game");
  ASSERT_NE(game, nullptr);
  const WindowSpec& s = game->spec;
  EXPECT_EQ(s.label, "game");
  EXPECT_EQ(s.content.kind, WindowContent::Kind::External);
  EXPECT_EQ(s.content.value, "https://quenmar.net/");
  EXPECT_EQ(s.title, "Quenmar");
  EXPECT_EQ(std::pair(s.width, s.height), std::pair(1280, 720));
  EXPECT_EQ(s.min_width, 1024);
  EXPECT_EQ(s.min_height, 576);
  EXPECT_TRUE(s.resizable);
  EXPECT_TRUE(s.decorations);
  EXPECT_TRUE(s.center);
  // The window is created hidden; the first finished page load or the watchdog shows it, as the
  // reveal tests below check.
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.fullscreen);
  ASSERT_TRUE(s.background.has_value());
  EXPECT_EQ(std::tuple(s.background->r, s.background->g, s.background->b, s.background->a),
            std::tuple(11, 11, 13, 255));
  EXPECT_EQ(s.user_agent, std::string(BUILTIN_USER_AGENT) + VERSION_SUFFIX);
  EXPECT_EQ(s.init_script, page_script());
  EXPECT_FALSE(s.clipboard_access);  // the engine's setting is the whole page's, frames included
  EXPECT_FALSE(s.background_throttling);
  EXPECT_FALSE(s.drag_drop_handler);
  EXPECT_FALSE(s.zoom_hotkeys);
  // An empty std::function throws when called, and several tests below call these handlers
  // straight from the spec.
  EXPECT_TRUE(s.on_navigation && s.on_page_load && s.on_new_window && s.on_title_changed &&
              s.on_microphone_request);
  // The watchdog is the one thread left running.
  EXPECT_EQ(threads.started.size(), 1u);
}

TEST_F(GameTest, PendingLinkIsTheStartAddressAndIsConsumed) {
  const DeepLink link{"192.168.1.5:27015", std::nullopt};
  // The link has to be stored before the launch, which reads it for the start address. Taking it
  // again afterwards must give nothing, or a later launch would go back to the same server.
  store_pending_link(app.state(), link);
  launch_now();
  const std::string start = play_url(link).href();
  EXPECT_EQ(app.fake_window("game")->spec.content.value, start);
  EXPECT_TRUE(logs.has("loading " + start));
  EXPECT_FALSE(take_pending_link(app.state()).has_value());
}

TEST_F(GameTest, FullscreenSwitchAtCreation) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool fullscreen;
  };
  for (const auto& c : std::vector<Case>{{"one is on", "1", true},
                                         {"true is on", "true", true},
                                         {"yes is off", "yes", false},
                                         {"one with a space is off", "1 ", false},
                                         {"unset is off", std::nullopt, false}}) {
    // A launched app does not create its window again, so each case needs its own FakeApp. The
    // variable is set before the launch because the window is created from it. Of these values
    // only the exact strings 1 and true turn it on; one trailing space is enough to miss.
    FakeApp fresh;
    env.set("MAVO_FULLSCREEN", c.value);
    fresh.state().boot_ready = true;
    fresh.state().updates_done = true;
    try_launch(fresh);
    threads.settle(fresh);
    ASSERT_NE(fresh.fake_window("game"), nullptr) << c.name;
    EXPECT_EQ(fresh.fake_window("game")->spec.fullscreen, c.fullscreen) << c.name;
  }
}

TEST_F(GameTest, RefusedBuildShowsTheErrorOnTheBootPage) {
  auto boot = app.add_window("boot");
  app.create_window_error = "no display";
  launch_now();
  EXPECT_TRUE(logs.has("failed to create the game window: no display"));
  EXPECT_EQ(boot->scripts.back(), boot_script("error", "Could not create the game window: no display"));
  // The flag stays set after a refused build, and no watchdog waits because there is no window to
  // reveal. A retry therefore does not build again: created, which also counts refused attempts,
  // keeps its single entry below.
  EXPECT_TRUE(app.state().launched);
  EXPECT_TRUE(threads.started.empty());

  // Trying again from the boot page only reaches the "called again" path.
  try_launch(app);
  threads.settle(app);
  EXPECT_EQ(app.created.size(), 1u);
  EXPECT_TRUE(logs.has("launch() called again; routing into the existing window"));
}

TEST_F(GameTest, RefusedBuildWithoutABootPageToTell) {
  struct Case {
    const char* name;
    bool boot_exists;
    std::string record;
  };
  for (const auto& c : std::vector<Case>{
           {"boot window gone", false,
            "boot window is gone; error was: Could not create the game window: busy"},
           {"boot page cannot evaluate", true, "failed to push error to the splash: eval failed"}}) {
    FakeApp fresh;
    logs.clear();
    if (c.boot_exists) fresh.add_window("boot")->fail.insert("eval");
    fresh.create_window_error = "busy";
    launch(fresh, std::nullopt);
    bool found = false;
    // has() looks at the message alone. Here target and level count as well, because with the boot
    // page out of reach the error has to be found in the log.
    for (const auto& r : logs.records())
      if (r.message == c.record && r.target == log::BOOT && r.level == log::Level::Error) found = true;
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(GameTest, FirstFinishedLoadRevealsOnceAndWatchdogStaysQuiet) {
  // Holding the pointer keeps the boot window's recorded calls readable after the reveal closes it
  // and the app drops it.
  auto boot = app.add_window("boot");
  launch_now();
  auto game = app.fake_window("game");
  ASSERT_EQ(threads.started.size(), 1u);  // the watchdog, still asleep

  game->spec.on_page_load(PageLoadEvent::Started, "https://quenmar.net/");
  EXPECT_TRUE(threads.started.size() == 1u);
  game->spec.on_page_load(PageLoadEvent::Finished, "https://quenmar.net/");
  game->spec.on_page_load(PageLoadEvent::Finished, "https://quenmar.net/news");
  // Runs both the reveal that the loads asked for and the watchdog, whose 45-second sleep then
  // shows up in sleeps. The watchdog finds the window already revealed and must add neither a
  // second show nor a warning.
  threads.settle(app);

  EXPECT_EQ(threads.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(45)});
  EXPECT_TRUE(game->visible);
  EXPECT_EQ(count_calls(game, "show"), 1u);
  EXPECT_EQ(count_calls(game, "focus"), 1u);
  EXPECT_EQ(count_calls(boot, "close"), 1u);
  EXPECT_EQ(app.get_window("boot"), nullptr);
  EXPECT_TRUE(logs.has("page load finished: https://quenmar.net/"));
  EXPECT_TRUE(logs.has("page load finished: https://quenmar.net/news"));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST_F(GameTest, WatchdogRevealsWhenNoLoadFinishes) {
  auto boot = app.add_window("boot");
  launch_now();
  auto game = app.fake_window("game");
  threads.settle(app);
  EXPECT_TRUE(logs.has("no page load after 45s - revealing the window anyway"));
  EXPECT_TRUE(game->visible);
  EXPECT_EQ(app.get_window("boot"), nullptr);

  // A load that finishes after the watchdog's reveal is still logged, but it must not show the
  // window a second time.
  game->spec.on_page_load(PageLoadEvent::Finished, "https://quenmar.net/");
  threads.settle(app);
  EXPECT_EQ(count_calls(game, "show"), 1u);
  EXPECT_TRUE(logs.has("page load finished: https://quenmar.net/"));
}

TEST_F(GameTest, RevealIgnoresFailuresAndMissingWindows) {
  auto game = app.add_window("game");
  game->visible = false;
  // Both operations fail, and the recorded calls show that a failed show does not keep focus from
  // being tried. With no windows at all the function does nothing, and neither run leaves a log
  // record.
  game->fail = {"show", "focus"};
  reveal_game(app);
  EXPECT_EQ(game->calls, (std::vector<std::string>{"show", "focus"}));
  FakeApp empty;
  reveal_game(empty);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(GameTest, FailedPostDropsTheWork) {
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  // The table only stores what to do; the starts run in the loop below, after post_fails is set.
  // The three cases can share one app because none of them gets its work onto the loop.
  const std::vector<Case> cases = {
      {"launch",
       [&] {
         app.state().boot_ready = true;
         app.state().updates_done = true;
         try_launch(app);
       }},
      {"reveal", [&] { request_reveal(app); }},
      {"fullscreen switch", [&] { set_fullscreen_from_nav(app, true); }},
  };
  app.post_fails = true;
  for (const auto& c : cases) {
    logs.clear();
    c.start();
    threads.settle(app);
    EXPECT_EQ(logs.messages(log::Level::Error),
              std::vector<std::string>{"failed to defer work to the event loop: event loop is gone"})
        << c.name;
  }
  EXPECT_TRUE(app.created.empty());
}

TEST_F(GameTest, FullscreenSwitchComparesBeforeSetting) {
  struct Case {
    const char* name;
    bool current;
    std::set<std::string> fail;
    bool wanted;
    std::vector<std::string> records;
    bool set_called;
  };
  // In the failed query case the window is in fact fullscreen, but the error reads as off, so the
  // switch to on is carried out. In the failed set case the call appears twice in the record: once
  // from the client's own prefix and once from the fake's error text.
  const std::vector<Case> cases = {
      {"enter", false, {}, true, {"entering fullscreen"}, true},
      {"leave", true, {}, false, {"leaving fullscreen"}, true},
      {"already on", true, {}, true, {}, false},
      {"already off", false, {}, false, {}, false},
      {"failed query counts as off", true, {"is_fullscreen"}, true, {"entering fullscreen"}, true},
      {"failed set",
       false,
       {"set_fullscreen(true)"},
       true,
       {"entering fullscreen", "set_fullscreen(true) failed: set_fullscreen(true) failed"},
       true},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    auto game = fresh.add_window("game");
    game->fullscreen = c.current;
    game->fail = c.fail;
    set_fullscreen_from_nav(fresh, c.wanted);
    threads.settle(fresh);
    std::vector<std::string> messages;
    for (const auto& r : logs.records()) messages.push_back(r.message);
    EXPECT_EQ(messages, c.records) << c.name;
    const std::string set_call = c.wanted ? "set_fullscreen(true)" : "set_fullscreen(false)";
    EXPECT_EQ(count_calls(game, set_call), c.set_called ? 1u : 0u) << c.name;
  }
  FakeApp empty;
  set_fullscreen_from_nav(empty, true);
  threads.settle(empty);
}

TEST_F(GameTest, DebounceActsOnlyWhileTheGenerationHolds) {
  auto game = app.add_window("game");
  game->fullscreen = true;
  // Generation 6 is out of date, so after its sleep the window stays fullscreen; 7 matches and
  // leaves fullscreen. Both sleeps appear in the list, so an outdated generation is not turned
  // away before the wait.
  app.state().nav_generation = 7;
  fullscreen_debounce(app, 6);
  threads.settle(app);
  EXPECT_TRUE(game->fullscreen);
  fullscreen_debounce(app, 7);
  threads.settle(app);
  EXPECT_FALSE(game->fullscreen);
  EXPECT_TRUE(logs.has("leaving fullscreen"));
  EXPECT_EQ(threads.sleeps, std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(700)));
}

TEST_F(GameTest, NewWindowOpensExternallyAndIsDenied) {
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> opened;
  };
  // The return value tells the shell whether it may open a window of its own, and it is false in
  // both cases. Opening the address outside is a separate effect, which the mail address does not
  // cause.
  for (const auto& c :
       std::vector<Case>{{"https address", "https://example.org/a", {"https://example.org/a"}},
                         {"other scheme", "mailto:someone@example.org", {}}}) {
    FakeApp fresh;
    EXPECT_FALSE(on_game_new_window(fresh, c.address)) << c.name;
    EXPECT_EQ(fresh.opened, c.opened) << c.name;
  }
}

// Listening takes the site's own front document, with the origin's scheme
// and port: other sub-domains, plain http or another port of the site's
// host, documents without a host and no document at all (the shell reports
// an empty address) are refused.
TEST_F(GameTest, MicrophoneOnlyForTheSitesFrontDocument) {
  launch_now();
  const auto& spec = app.fake_window("game")->spec;
  ASSERT_TRUE(spec.on_microphone_request);
  struct Case {
    const char* document;
    bool granted;
  };
  // An explicit 443 is the default port of https and so names the same origin, while 8443 does
  // not. A blob address contains the site's address but has no host of its own, so it is refused
  // like the other documents without one.
  for (const auto& c : std::vector<Case>{{"https://quenmar.net/play", true},
                                         {"https://www.quenmar.net/", true},
                                         {"https://quenmar.net:443/", true},
                                         {"http://quenmar.net/", false},
                                         {"https://quenmar.net:8443/", false},
                                         {"https://voice.quenmar.net/", false},
                                         {"https://evil.example/", false},
                                         {"about:blank", false},
                                         {"blob:https://quenmar.net/0d9c", false},
                                         {"", false},
                                         {"not an address", false}}) {
    EXPECT_EQ(spec.on_microphone_request(c.document), c.granted) << c.document;
  }
}

// A download is never written. Only one that the site's own committed
// main-frame document started goes to the player's browser, and only over
// http or https; a frame's, or one whose frame the shell cannot tell, goes
// nowhere. Its record shows at most about 200 bytes of the address.
TEST_F(GameTest, DownloadsGoToTheBrowserOnlyFromTheSitesDocument) {
  const std::string site = "https://quenmar.net/news";
  const std::string dropped = "dropped a download that the site's own document did not start: ";
  const std::string cancelled = "cancelled a download in the game window: ";
  // The part before the filler is 16 bytes, so the whole is 300016. The record keeps the first 200
  // and states the full length.
  const std::string long_data = "data:text/plain," + std::string(300000, 'x');
  struct Case {
    const char* name;
    std::string address;
    std::optional<std::string> document;
    std::vector<std::string> opened;
    std::string warning;
  };
  // The warning tells the two outcomes apart: cancelled means that the address went to the
  // browser, dropped that it went nowhere. The blob is started by the site's own document and is
  // still dropped, because its scheme is neither http nor https. The empty address is dropped too,
  // with nothing after the colon.
  const std::vector<Case> cases = {
      {"the site's own",
       "https://cdn.example/file.zip",
       site,
       {"https://cdn.example/file.zip"},
       cancelled + "https://cdn.example/file.zip"},
      {"a frame's, or unknown",
       "https://cdn.example/file.zip",
       std::nullopt,
       {},
       dropped + "https://cdn.example/file.zip"},
      {"another site's document",
       "https://cdn.example/f",
       "https://evil.example/",
       {},
       dropped + "https://cdn.example/f"},
      {"a blob of the site's document",
       "blob:https://quenmar.net/0d9c",
       site,
       {},
       dropped + "blob:https://quenmar.net/0d9c"},
      {"a data address, cut in its record",
       long_data,
       std::nullopt,
       {},
       dropped + long_data.substr(0, 200) + "… (300016 bytes)"},
      {"no address", "", site, {}, dropped},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    on_game_download(fresh, c.address, c.document);
    EXPECT_EQ(fresh.opened, c.opened) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{c.warning}) << c.name;
  }
}

TEST_F(GameTest, BridgeHostIsStricterThanTrustedHost) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string host;
    bool bridge;
    bool trusted;
  };
  // The strict test takes the origin's own host and lets the apex and www stand for each other;
  // the wider one also takes other names below the site. Staging shows the limit: that origin
  // takes itself but not the apex above it. A suffix without a dot fails both, so comparing the
  // end of the string is not enough.
  const std::vector<Case> cases = {
      {"apex", std::nullopt, "quenmar.net", true, true},
      {"www", std::nullopt, "www.quenmar.net", true, true},
      {"apex with trailing dots", std::nullopt, "quenmar.net..", true, true},
      {"capitals", std::nullopt, "WWW.Quenmar.NET", true, true},
      {"other sub-domain", std::nullopt, "forum.quenmar.net", false, true},
      {"deeper sub-domain", std::nullopt, "a.b.quenmar.net", false, true},
      {"suffix without a dot", std::nullopt, "evilquenmar.net", false, false},
      {"other site", std::nullopt, "example.org", false, false},
      {"empty host", std::nullopt, "", false, false},
      {"www origin takes the apex", "https://www.quenmar.net/", "quenmar.net", true, true},
      {"local origin takes its host", "http://127.0.0.1:8080", "127.0.0.1", true, true},
      {"local origin refuses the apex", "http://127.0.0.1:8080", "quenmar.net", false, false},
      {"staging origin refuses the apex", "https://staging.quenmar.net", "quenmar.net", false, false},
      {"staging origin takes itself", "https://staging.quenmar.net", "Staging.Quenmar.Net.", true, true},
      {"unparseable origin falls back to the site", "not a url", "www.quenmar.net", true, true},
  };
  for (const auto& c : cases) {
    // The origin changes between calls within one process, so both functions have to see the
    // current value and may not keep an earlier one.
    env.set("MAVO_ORIGIN", c.origin);
    EXPECT_EQ(is_bridge_host(c.host), c.bridge) << c.name;
    EXPECT_EQ(is_trusted_host(c.host).value_or(false), c.trusted) << c.name;
  }
}

// The site's document is the origin's whole origin: its scheme and port,
// and a host that the strict host test takes. Anyone on the path answers
// plain http, and another port of the host is another program.
TEST_F(GameTest, BridgeDocumentHasTheOriginsSchemeAndPort) {
  struct Case {
    std::optional<std::string> origin;
    std::string document;
    bool site;
  };
  // Ports are compared with defaults filled in. An http origin that spells out 80 matches a
  // document that names no port, but with 8080 in the origin the same document counts as port 80
  // and fails.
  const std::vector<Case> cases = {
      {std::nullopt, "https://quenmar.net/play#chat", true},
      {std::nullopt, "http://quenmar.net/", false},
      {std::nullopt, "https://quenmar.net:444/", false},
      {std::nullopt, "wss://quenmar.net/", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/play", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/play", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1/play", false},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/play", false},
      {"http://127.0.0.1:8080", "blob:http://127.0.0.1:8080/0d9c", false},
      {"http://127.0.0.1:80", "http://127.0.0.1/", true},
  };
  for (const auto& c : cases) {
    env.set("MAVO_ORIGIN", c.origin);
    EXPECT_EQ(is_bridge_document(c.document), c.site) << c.document;
  }
}

TEST_F(GameTest, TitleBridge) {
  struct Case {
    const char* name;
    std::string title;
    std::string document;
    // Makes the committed_document() query fail; url() is left alone.
    bool url_fails;
    bool dispatched;  // the game window was minimised by app/minimize
    bool address_queried;
    std::vector<std::string> warnings;
  };
  const std::string untrusted = "ignoring title bridge command from untrusted document origin";
  // The marker is matched exactly and at the very start: capitals, a marker further in and a title
  // shorter than the marker are plain titles, with no query and no warning. Once the marker is
  // there, a refused document gives one warning, whether it is another site, has no host or cannot
  // be had at all.
  const std::vector<Case> cases = {
      {"command from the apex", "mavocmd:app/minimize", "https://quenmar.net/play", false, true, true, {}},
      {"command from www", "mavocmd:app/minimize", "https://www.quenmar.net/", false, true, true, {}},
      {"apex with a trailing dot", "mavocmd:app/minimize", "https://quenmar.net./", false, true, true, {}},
      {"plain http on the site's host",
       "mavocmd:app/minimize",
       "http://quenmar.net/x",
       false,
       false,
       true,
       {untrusted}},
      {"another port of the site's host",
       "mavocmd:app/minimize",
       "https://quenmar.net:8443/x",
       false,
       false,
       true,
       {untrusted}},
      {"a command-scheme document",
       "mavocmd:app/minimize",
       "mavocmd://app/diag",
       false,
       false,
       true,
       {untrusted}},
      {"leading slashes of the action",
       "mavocmd:app//minimize",
       "https://quenmar.net/",
       false,
       true,
       true,
       {}},
      {"plain title", "Ferrovale", "https://quenmar.net/", false, false, false, {}},
      {"marker not at the start",
       "hello mavocmd:app/minimize",
       "https://quenmar.net/",
       false,
       false,
       false,
       {}},
      {"marker in capitals", "MAVOCMD:app/minimize", "https://quenmar.net/", false, false, false, {}},
      {"shorter than the marker", "mavocmd", "https://quenmar.net/", false, false, false, {}},
      {"other sub-domain",
       "mavocmd:app/minimize",
       "https://forum.quenmar.net/",
       false,
       false,
       true,
       {untrusted}},
      {"other site", "mavocmd:app/minimize", "https://example.org/", false, false, true, {untrusted}},
      {"document without host", "mavocmd:app/minimize", "about:blank", false, false, true, {untrusted}},
      {"unparseable document", "mavocmd:app/minimize", "", false, false, true, {untrusted}},
      {"no committed document",
       "mavocmd:app/minimize",
       "https://quenmar.net/",
       true,
       false,
       true,
       {untrusted}},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    auto game = fresh.add_window("game", c.document);
    if (c.url_fails) game->fail.insert("committed_document");
    // The bridge keeps the parts of a split command between titles, so a shared one could carry
    // state from one case into the next.
    TitleBridge bridge;
    on_title_changed(*game, bridge, c.title);
    EXPECT_EQ(game->minimized, c.dispatched) << c.name;
    EXPECT_EQ(count_calls(game, "committed_document"), c.address_queried ? 1u : 0u) << c.name;
    // The decision has to rest on the committed document, so url() must not be asked even once.
    EXPECT_EQ(count_calls(game, "url"), 0u) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
    if (!c.address_queried) {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
  }
}

TEST_F(GameTest, TitleCommandIsDispatchedUndecoded) {
  auto game = app.add_window("game", "https://quenmar.net/");
  TitleBridge bridge;
  // has() compares the whole message, so this also shows that the query is left out of the record.
  // The query does not disturb the dispatch either.
  on_title_changed(*game, bridge, "mavocmd:app/minimize?x=a%20b+c");
  EXPECT_TRUE(logs.has("bridge command app/minimize"));
  EXPECT_TRUE(game->minimized);
}

TEST_F(GameTest, UnparseableTitleCommand) {
  auto game = app.add_window("game", "https://quenmar.net/");
  TitleBridge bridge;
  // 99999 is above 65535, the highest port, so the text after the marker cannot be parsed as an
  // address. The rfind() at position 0 below tests only the start of the warning and leaves the
  // parser's own words open.
  on_title_changed(*game, bridge, "mavocmd:app:99999/quit");
  auto warnings = logs.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("unparseable title command \"app:99999/quit\": ", 0), 0u) << warnings[0];
  EXPECT_FALSE(logs.has("bridge command app/quit"));
}

// The web view reports at most 1000 UTF-16 code units of a title, so a
// command title that long may be a longer one cut short.
TEST_F(GameTest, TitleCommandAtTheTitleLimitIsRefused) {
  const std::string prefix = "mavocmd:app/open?url=https://example.org/";
  const std::string limit_warning =
      "ignoring title bridge command at the web view's title limit of 1000 code units - it may be cut short";
  auto pad = [](std::size_t units, const std::string& unit) {
    std::string s;
    for (std::size_t i = 0; i < units; i++) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string title;
    bool dispatched;
  };
  // The prefix is 41 units long. Counting bytes would be wrong: 958 two-byte characters bring the
  // title to 1957 bytes but 999 units, and it passes. Counting characters would be wrong as well:
  // one outside the basic plane takes two units, so 41 + 479 × 2 + 1 gives 1000 units from 521
  // characters, and that title is refused. The last case comes to 42 + 478 × 2 + 1 = 999.
  const std::vector<Case> cases = {
      {"999 code units", prefix + pad(999 - prefix.size(), "a"), true},
      {"1000 code units", prefix + pad(1000 - prefix.size(), "a"), false},
      {"999 units of two-byte characters", prefix + pad(999 - prefix.size(), "\u00e9"), true},
      {"1000 units with characters outside the basic plane",
       prefix + pad((1000 - prefix.size()) / 2, "\U0001F600") + pad((1000 - prefix.size()) % 2, "a"), false},
      {"999 units with characters outside the basic plane",
       prefix + "a" + pad((998 - prefix.size()) / 2, "\U0001F600") + pad((998 - prefix.size()) % 2, "a"),
       true},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    fresh.add_window("game", "https://quenmar.net/");
    TitleBridge bridge;
    on_title_changed(*fresh.fake_window("game"), bridge, c.title);
    EXPECT_EQ(fresh.opened.size(), c.dispatched ? 1u : 0u) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn),
              c.dispatched ? std::vector<std::string>{} : std::vector<std::string>{limit_warning})
        << c.name;
  }
}

// A command too long for one title comes in numbered parts; joined, it
// goes through the same checks as a whole one.
TEST_F(GameTest, TitleCommandInParts) {
  // The link is 1820 characters long and is cut at 920. The first title is then 13 + 13 + 920 =
  // 946 units and the second 13 + 900 = 913, both below the limit of 1000. The cut falls between
  // the two runs of letters, so parts joined in the wrong order would show in the opened address.
  const std::string link = "https://example.org/" + std::string(900, 'a') + std::string(900, 'b');
  const std::string first = "mavocmd:#1/2:app/open?url=" + link.substr(0, 920);
  const std::string second = "mavocmd:#2/2:" + link.substr(920);
  const std::string untrusted = "ignoring title bridge command from untrusted document origin";
  const std::string at_limit =
      "ignoring title bridge command at the web view's title limit of 1000 code units - it may be cut short";
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> titles;
    std::vector<std::string> opened;
    std::vector<std::string> warnings;
  };
  // A part 2 with nothing held before it is ignored without a warning, as the cases with a whole
  // command and with a part at the limit show: both drop the held part 1 with one warning. A
  // repeated part 1 starts over, so that case still opens the link. In the last case neither title
  // fails alone; only the joined app:99999/quit does not parse.
  const std::vector<Case> cases = {
      {"in order, with the page's own titles between",
       "https://quenmar.net/",
       {first, "Ferrovale", second, "Ferrovale"},
       {link},
       {}},
      {"a whole command between the parts",
       "https://quenmar.net/",
       {first, "mavocmd:app/open?url=https://example.org/whole", second},
       {"https://example.org/whole"},
       {"ignoring title bridge command sent in parts - a whole command came after part 1 of 2"}},
      {"the last part missing",
       "https://quenmar.net/",
       {first, first, second},
       {link},
       {"ignoring title bridge command sent in parts - part 1 of 2 came after part 1 of 2"}},
      {"a part at the title limit",
       "https://quenmar.net/",
       {first, "mavocmd:#2/2:" + std::string(1000 - 13, 'b'), second},
       {},
       {at_limit}},
      {"parts from an untrusted document",
       "https://forum.quenmar.net/",
       {first, second},
       {},
       {untrusted, untrusted}},
      {"a joined command that does not parse",
       "https://quenmar.net/",
       {"mavocmd:#1/2:app:99", "mavocmd:#2/2:999/quit"},
       {},
       {"unparseable title command \"app:99999/quit\": "}},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    auto game = fresh.add_window("game", c.document);
    TitleBridge bridge;
    for (const auto& title : c.titles) on_title_changed(*game, bridge, title);
    EXPECT_EQ(fresh.opened, c.opened) << c.name;
    // The cut falls after the first colon followed by a space, which comes behind the quoted
    // command; the colon inside app:99999 has no space after it.
    auto warnings = logs.messages(log::Level::Warn);
    // The URL parser's own error text is not ours to pin down.
    for (auto& w : warnings)
      if (w.starts_with("unparseable title command")) w = w.substr(0, w.find(": ") + 2);
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

// The game window tells documents apart by their commits: the parts of one
// command never join across a new document, while the address a document
// changes itself does not matter.
TEST_F(GameTest, TitlePartsOfTheBuiltWindowJoinOnlyWithinOneDocument) {
  launch_now();
  auto game = app.fake_window("game");
  game->address = "https://quenmar.net/";
  const std::string piece(900, 'a');
  game->spec.on_title_changed("mavocmd:#1/2:app/open?url=https://example.org/" + piece);
  // Changes the address but leaves commits alone, as when a page rewrites its own address, so both
  // parts still belong to one document and join.
  game->address = "https://quenmar.net/servers";
  game->spec.on_title_changed("mavocmd:#2/2:" + piece);
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.org/" + piece + piece});

  game->spec.on_title_changed("mavocmd:#1/2:app/open?url=https://example.org/" + piece);
  game->address = "https://quenmar.net/play";
  // A new commit while part 1 is held: part 2 now comes from another document, so the held part is
  // dropped and opened stays at its one entry from before.
  game->commits++;
  game->spec.on_title_changed("mavocmd:#2/2:" + piece);
  EXPECT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{
                "ignoring title bridge command sent in parts - the document changed after part 1 of 2"});
}

TEST_F(GameTest, TitleHandlerOfTheBuiltWindowFindsTheGameWindow) {
  launch_now();
  auto game = app.fake_window("game");
  game->address = "https://quenmar.net/";
  // The handler in the spec takes the title alone, so it has to find the game window and keep a
  // bridge by itself, unlike on_title_changed(), which the tests above give both.
  game->spec.on_title_changed("mavocmd:app/minimize");
  EXPECT_TRUE(game->minimized);
}

}  // namespace
