#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "discord.hpp"
#include "fake_app.hpp"
#include "game.hpp"
#include "game_threads.hpp"
#include "steam.hpp"
#include "url.hpp"

using namespace quenmar;
using namespace quenmar::testing;

namespace {

// The receiver is optional because its channel is made in the constructor body, after the members
// already exist. PRESENCE_CHANNEL is process-wide, so two of these fixtures must not be alive at
// the same time.
class NavigationTest : public ::testing::Test {
 protected:
  NavigationTest() {
    // Both variables are cleared before anything else, so settings in the shell that runs the
    // tests do not reach the code under test.
    env.set("MAVO_ORIGIN", std::nullopt);
    env.set("MAVO_NO_AUTO_FULLSCREEN", std::nullopt);
    auto [tx, rx] = channel<PresenceMsg>();
    receiver.emplace(std::move(rx));
    // The lock stays held to the end of the constructor, which makes saving the old sender and
    // installing the new one a single step for other users of the channel.
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    saved_sender = PRESENCE_CHANNEL.sender;
    PRESENCE_CHANNEL.sender = tx;
  }
  ~NavigationTest() override {
    // The body runs before the members are destroyed, so the global sender is back in place while
    // the test's receiver still exists.
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender = saved_sender;
  }

  // Pass an address that Url::parse accepts: the check does not end the test, and the result is
  // dereferenced right after it.
  bool navigate(const std::string& address) {
    auto url = Url::parse(address);
    EXPECT_TRUE(url.ok()) << address;
    return on_game_navigation(app, *url);
  }

  // The route cards sent since the last call.
  std::vector<PresenceCard> cards() {
    // Empties the channel with try_recv, so it does not block when nothing was sent. Messages of
    // other kinds are taken out and dropped, and a second call in a row returns nothing.
    std::vector<PresenceCard> out;
    for (auto r = receiver->try_recv(); r.ok(); r = receiver->try_recv())
      if (auto* route = std::get_if<presence::RouteCard>(&*r.value)) out.push_back(route->card);
    return out;
  }

  EnvGuard env;
  ThreadCapture threads;
  FakeApp app;
  LogCapture logs;
  std::optional<Receiver<PresenceMsg>> receiver;
  std::optional<Sender<PresenceMsg>> saved_sender;
};

TEST_F(NavigationTest, DecisionsByScheme) {
  struct Case {
    const char* name;
    std::string address;
    bool allowed;
    std::vector<std::string> opened;
    std::vector<std::string> warnings;
    bool site_page;  // counted for fullscreen and given a route card
  };
  const std::vector<Case> cases = {
      {"site root", "https://quenmar.net/", true, {}, {}, true},
      {"plain http on the site", "http://quenmar.net/news", true, {}, {}, true},
      {"sub-domain is a site page", "https://forum.quenmar.net/t/1", true, {}, {}, true},
      {"about:blank", "about:blank", true, {}, {}, false},
      {"a blob of the site", "blob:https://quenmar.net/0b9c", true, {}, {}, false},
      // The main frame shows no document that a page can make up to look
      // like the site's: a data: document or another origin's blob.
      {"data",
       "data:text/html,hi",
       false,
       {},
       {"blocked navigation to unsupported scheme data: data:text/html,hi"},
       false},
      {"a blob of another origin",
       "blob:https://evil.example/0b9c",
       false,
       {},
       {"blocked navigation to unsupported scheme blob: blob:https://evil.example/0b9c"},
       false},
      {"a blob of an opaque origin",
       "blob:null/0b9c",
       false,
       {},
       {"blocked navigation to unsupported scheme blob: blob:null/0b9c"},
       false},
      {"a blob of the site's host over plain http",
       "blob:http://quenmar.net/0b9c",
       false,
       {},
       {"blocked navigation to unsupported scheme blob: blob:http://quenmar.net/0b9c"},
       false},
      {"another about document",
       "about:srcdoc",
       false,
       {},
       {"blocked navigation to unsupported scheme about: about:srcdoc"},
       false},
      {"a long data address is cut in its record",
       "data:text/html," + std::string(300, 'x'),
       false,
       {},
       {"blocked navigation to unsupported scheme data: data:text/html," + std::string(185, 'x') +
        "… (315 bytes)"},
       false},
      {"off-site opens in the browser",
       "https://example.org/a?b=1",
       false,
       {"https://example.org/a?b=1"},
       {},
       false},
      {"look-alike host opens in the browser",
       "https://evilquenmar.net/",
       false,
       {"https://evilquenmar.net/"},
       {},
       false},
      {"mailto",
       "mailto:help@quenmar.net",
       false,
       {},
       {"blocked navigation to unsupported scheme mailto: mailto:help@quenmar.net"},
       false},
      {"tel", "tel:+123", false, {}, {"blocked navigation to unsupported scheme tel: tel:+123"}, false},
      {"file",
       "file:///etc/passwd",
       false,
       {},
       {"blocked navigation to unsupported scheme file: file:///etc/passwd"},
       false},
  };
  for (const auto& c : cases) {
    app.opened.clear();
    logs.clear();
    const auto before = app.state().nav_generation.load();
    EXPECT_EQ(navigate(c.address), c.allowed) << c.name;
    EXPECT_EQ(app.opened, c.opened) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
    EXPECT_EQ(app.state().nav_generation.load() - before, c.site_page ? 1u : 0u) << c.name;
    EXPECT_EQ(cards().size(), c.site_page ? 1u : 0u) << c.name;
  }
}

// Calls route_card directly, without a navigation or the channel, to pin down how path and query
// choose the text and the small image.
TEST_F(NavigationTest, RouteCards) {
  struct Case {
    const char* name;
    std::string address;
    std::string details;
    bool lumbra;
  };
  // On the play page match outranks connect, connect outranks host, and with none of them the text
  // is "Finding a server". Keys and the mod value are compared by case after percent-decoding, so
  // %6Datch counts as match and Match does not, while the path ignores case. One mod=lumbra among
  // several mod values is enough for the image. Other pages ignore the query altogether, as the
  // servers row shows.
  const std::vector<Case> cases = {
      {"page other than play", "https://quenmar.net/servers?match=1&mod=lumbra", "In the main menu", false},
      {"play without keys", "https://quenmar.net/play", "Finding a server", false},
      {"match wins over connect", "https://quenmar.net/play?connect=1.2.3.4%3A5&match=abc",
       "In a competitive match", false},
      {"connect with lumbra", "https://quenmar.net/play?connect=1.2.3.4%3A7777&mod=lumbra",
       "Connecting to a server", true},
      {"connect with ferro keeps the default image", "https://quenmar.net/play?connect=h%3A1&mod=ferro",
       "Connecting to a server", false},
      {"host", "https://quenmar.net/play?host=1", "Hosting a co-op game", false},
      {"connect wins over host", "https://quenmar.net/play?host=1&connect=x", "Connecting to a server",
       false},
      {"a key without value counts", "https://quenmar.net/play?match", "In a competitive match", false},
      {"keys in capitals do not count", "https://quenmar.net/play?Match=1", "Finding a server", false},
      {"mod value in capitals does not count", "https://quenmar.net/play?mod=LUMBRA", "Finding a server",
       false},
      {"mod anywhere in the query", "https://quenmar.net/play?mod=ferro&mod=lumbra", "Finding a server",
       true},
      {"encoded key is decoded", "https://quenmar.net/play?%6Datch=1&mod=lumbr%61", "In a competitive match",
       true},
      {"play path in capitals with slash", "https://quenmar.net/PLAY/?host", "Hosting a co-op game", false},
      {"play.html", "https://quenmar.net/play.html", "Finding a server", false},
      {"longer word is not play", "https://quenmar.net/player?match=1", "In the main menu", false},
  };
  // Each expectation starts from the default card, so a field that route_card should leave alone
  // is still compared with its default value.
  const PresenceCard base = default_card();
  for (const auto& c : cases) {
    PresenceCard expected = base;
    expected.details = c.details;
    if (c.lumbra) {
      expected.small_image = "lumbra";
      expected.small_text = "Lumbrana";
    }
    auto url = Url::parse(c.address);
    ASSERT_TRUE(url.ok()) << c.name;
    const PresenceCard card = route_card(*url);
    EXPECT_EQ(card.details, expected.details) << c.name;
    EXPECT_EQ(card.small_image, expected.small_image) << c.name;
    EXPECT_EQ(card.small_text, expected.small_text) << c.name;
    EXPECT_EQ(card.large_image, expected.large_image) << c.name;
    EXPECT_EQ(card.state, expected.state) << c.name;
  }
}

// The same address twice gives two cards: navigation does not filter repeats. Dropping a card
// equal to the one shown is left to the presence worker.
TEST_F(NavigationTest, NavigationSendsItsRouteCard) {
  EXPECT_TRUE(navigate("https://quenmar.net/play?connect=10.0.0.1%3A7777&mod=lumbra"));
  EXPECT_TRUE(navigate("https://quenmar.net/play?connect=10.0.0.1%3A7777&mod=lumbra"));
  auto sent = cards();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].details, "Connecting to a server");
  EXPECT_EQ(sent[0].small_image, "lumbra");
  EXPECT_EQ(sent[1].details, sent[0].details);
}

// The web view does not say which document started a navigation, and a
// frame can make the main frame navigate: no command navigation of the
// game window runs, whatever document it shows.
TEST_F(NavigationTest, CommandNavigationsAreRefusedFromEveryDocument) {
  struct Case {
    const char* name;
    std::optional<std::string> document;  // none: no game window
  };
  const std::vector<Case> cases = {
      {"the site's front document", "https://quenmar.net/play"},
      {"www", "https://www.quenmar.net/"},
      {"another site", "https://example.org/"},
      {"no game window", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    std::shared_ptr<FakeWindow> game;
    if (c.document) game = fresh.add_window("game", *c.document);
    auto boot = fresh.add_window("boot");
    for (const char* command : {"mavocmd://boot/minimize", "mavocmd://app/quit"})
      EXPECT_FALSE(on_game_navigation(fresh, *Url::parse(command))) << c.name;
    EXPECT_EQ(boot->calls, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(fresh.exits.size(), 0u) << c.name;
    EXPECT_EQ(
        logs.messages(log::Level::Warn),
        std::vector<std::string>(2, "ignoring bridge command navigation from untrusted document origin"))
        << c.name;
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, log::BRIDGE) << c.name;
  }
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(app.state().nav_generation.load(), 0u);
}

// Entering has no debounce: the counter moves during the call itself, the window follows once the
// thread work is settled, and no sleep is recorded.
TEST_F(NavigationTest, PlayPageEntersFullscreenAtOnce) {
  auto game = app.add_window("game", "https://quenmar.net/");
  EXPECT_TRUE(navigate("https://quenmar.net/play"));
  EXPECT_EQ(app.state().nav_generation.load(), 1u);
  threads.settle(app);
  EXPECT_TRUE(game->fullscreen);
  EXPECT_TRUE(logs.has("entering fullscreen"));
  EXPECT_TRUE(threads.sleeps.empty());
}

// Leaving is delayed by 700 ms and then depends on the counter. The news page sets it to 1 and
// starts the wait, the play page sets it to 2, and the waiting thread finds 2 where it expected 1
// and leaves the window as it is. The single recorded sleep belongs to the news page.
TEST_F(NavigationTest, LaterNavigationCancelsAPendingLeave) {
  auto game = app.add_window("game", "https://quenmar.net/play");
  game->fullscreen = true;
  EXPECT_TRUE(navigate("https://quenmar.net/news"));
  EXPECT_TRUE(navigate("https://quenmar.net/play"));
  threads.settle(app);
  EXPECT_TRUE(game->fullscreen);
  EXPECT_FALSE(logs.has("leaving fullscreen"));
  EXPECT_EQ(threads.sleeps, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(700)});
}

TEST_F(NavigationTest, OnlyTheLastOfTwoSitePagesLeavesFullscreen) {
  auto game = app.add_window("game", "https://quenmar.net/play");
  game->fullscreen = true;
  EXPECT_TRUE(navigate("https://quenmar.net/news"));
  EXPECT_TRUE(navigate("https://quenmar.net/servers"));
  // Each navigation starts its own waiting thread instead of restarting the earlier one. The count
  // is asserted because the next step runs one of them.
  ASSERT_EQ(threads.started.size(), 2u);
  threads.run_next();  // the first debounce finds the counter moved on
  // Running posted tasks before the check matters: a wrongly queued leave would otherwise stay
  // unseen until settle.
  app.run_posted();
  EXPECT_TRUE(game->fullscreen);
  threads.settle(app);
  EXPECT_FALSE(game->fullscreen);
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"leaving fullscreen"});
}

// The values 1 and on turn the automatic change off, and yes does not. Switched off, the
// navigation skips the counter too, yet it still loads and still sends its card.
TEST_F(NavigationTest, AutoFullscreenSwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool automatic;
  };
  for (const auto& c : std::vector<Case>{{"one switches it off", "1", false},
                                         {"on switches it off", "on", false},
                                         {"yes leaves it working", "yes", true},
                                         {"unset leaves it working", std::nullopt, true}}) {
    FakeApp fresh;
    auto game = fresh.add_window("game", "https://quenmar.net/");
    env.set("MAVO_NO_AUTO_FULLSCREEN", c.value);
    EXPECT_TRUE(on_game_navigation(fresh, *Url::parse("https://quenmar.net/play")));
    threads.settle(fresh);
    EXPECT_EQ(fresh.state().nav_generation.load(), c.automatic ? 1u : 0u) << c.name;
    EXPECT_EQ(game->fullscreen, c.automatic) << c.name;
    EXPECT_EQ(cards().size(), 1u) << c.name;
  }
}

TEST_F(NavigationTest, OpenExternal) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> opener_error;
    std::vector<std::string> opened;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // The opener receives the parsed form and not the text passed in: scheme and host become lower
  // case, the path keeps its capitals, and an empty path becomes a slash. An address that parses
  // with another scheme and one that does not parse get different warnings.
  const std::vector<Case> cases = {
      {"https in capitals", "HTTPS://Example.ORG/Path", std::nullopt, {"https://example.org/Path"}, {}, {}},
      {"http", "http://example.org", std::nullopt, {"http://example.org/"}, {}, {}},
      {"ftp",
       "ftp://example.org/file",
       std::nullopt,
       {},
       {"refusing to open non-http url: ftp://example.org/file"},
       {}},
      {"javascript",
       "javascript:alert(1)",
       std::nullopt,
       {},
       {"refusing to open non-http url: javascript:alert(1)"},
       {}},
      {"bare word", "quenmar", std::nullopt, {}, {"refusing to open unparseable url: quenmar"}, {}},
      {"opener fails",
       "https://example.org/",
       "no handler",
       {"https://example.org/"},
       {},
       {"failed to open https://example.org/ externally: no handler"}},
  };
  for (const auto& c : cases) {
    FakeApp fresh;
    logs.clear();
    // The fake records the address even when it reports an error, so the failing case expects both
    // an opened entry and an error line.
    fresh.open_url_error = c.opener_error;
    open_external(fresh, c.text);
    EXPECT_EQ(fresh.opened, c.opened) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Error), c.errors) << c.name;
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, log::BRIDGE) << c.name;
  }
}

// Every decision on a host is made on the ASCII host that the URL parser
// gives, as the web engine reads it: a Unicode spelling of a host is decided
// as that host, and a look-alike (in Unicode or as its A-label) is a host of
// its own. The cases follow one address through the navigation policy, the
// title bridge, the microphone grant and the presence card's image rule.
TEST_F(NavigationTest, InternationalHostsAreDecidedOnTheirAsciiForm) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;  // none: the built-in origin
    std::string address;
    std::optional<std::string> host;  // none: the address does not parse
    bool trusted;
    bool bridge;
  };
  const std::vector<Case> cases = {
      {"apex in full-width letters", {}, "https://ｑｕｅｎｍａｒ.net/play", "quenmar.net", true, true},
      {"www with ideographic full stops", {}, "https://www。quenmar。net/", "www.quenmar.net", true, true},
      {"full-width capitals and trailing dot",
       {},
       "https://ＱＵＥＮＭＡＲ．ＮＥＴ．/",
       "quenmar.net.",
       true,
       true},
      {"soft hyphen inside the apex", {}, "https://quen\u00admar.net/", "quenmar.net", true, true},
      {"international sub-domain",
       {},
       "https://bücher.quenmar.net/",
       "xn--bcher-kva.quenmar.net",
       true,
       false},
      {"its A-label in capitals",
       {},
       "https://XN--BCHER-KVA.Quenmar.Net/",
       "xn--bcher-kva.quenmar.net",
       true,
       false},
      {"leading-hyphen sub-domain", {}, "https://-forum.quenmar.net/", "-forum.quenmar.net", true, false},
      {"leading-hyphen international sub-domain",
       {},
       "https://-bücher.quenmar.net/",
       "xn---bcher-4ya.quenmar.net",
       true,
       false},
      {"leading-hyphen site elsewhere", {}, "https://-ünï.example/", "xn---n-uja4c.example", false, false},
      {"Cyrillic look-alike of the apex",
       {},
       "https://quenm\u0430r.net/",
       "xn--quenmr-7nf.net",
       false,
       false},
      {"A-label of the look-alike", {}, "https://xn--quenmr-7nf.net/", "xn--quenmr-7nf.net", false, false},
      {"full-width dot before another site",
       {},
       "https://quenmar.net．evil.example/",
       "quenmar.net.evil.example",
       false,
       false},
      {"full-width prefix without a dot",
       {},
       "https://evilｑｕｅｎｍａｒ.net/",
       "evilquenmar.net",
       false,
       false},
      {"full-width solidus does not end the host",
       {},
       "https://quenmar.net／play",
       std::nullopt,
       false,
       false},
      {"joiner inside the apex", {}, "https://quen\u200dmar.net/", std::nullopt, false, false},
      {"full-width origin takes its ASCII host", "https://ＳＴＡＧＩＮＧ.quenmar.net",
       "https://staging.quenmar.net/", "staging.quenmar.net", true, true},
      {"full-width origin refuses the apex", "https://ＳＴＡＧＩＮＧ.quenmar.net", "https://quenmar.net/",
       "quenmar.net", false, false},
      {"international origin takes its A-label", "https://bücher.example", "https://XN--BCHER-KVA.example./",
       "xn--bcher-kva.example.", true, true},
      {"international origin takes its Unicode spelling", "https://XN--BCHER-KVA.example",
       "https://bücher.example/", "xn--bcher-kva.example", true, true},
  };
  env.set("MAVO_NO_AUTO_FULLSCREEN", "1");
  app.state().boot_ready = true;
  app.state().updates_done = true;
  try_launch(app);
  threads.run_next();
  app.run_posted();
  auto game = app.fake_window("game");
  ASSERT_NE(game, nullptr);
  for (const auto& c : cases) {
    env.set("MAVO_ORIGIN", c.origin);
    auto url = Url::parse(c.address);
    ASSERT_EQ(url.ok(), c.host.has_value()) << c.name;
    if (url) {
      EXPECT_EQ(url->host(), c.host) << c.name;
    }

    app.opened.clear();
    EXPECT_EQ(game->spec.on_navigation(c.address), c.trusted) << c.name;
    std::vector<std::string> opened;
    if (url && !c.trusted) opened.push_back(url->href());
    EXPECT_EQ(app.opened, opened) << c.name;
    EXPECT_EQ(game->spec.on_microphone_request(c.address), c.bridge) << c.name;

    FakeApp fresh;
    auto document = fresh.add_window("game", c.address);
    TitleBridge bridge;
    on_title_changed(*document, bridge, "mavocmd:app/minimize");
    EXPECT_EQ(document->minimized, c.bridge) << c.name;

    EXPECT_EQ(card_image(nlohmann::json{{"largeImage", c.address}}, "largeImage").ok(), c.trusted) << c.name;
  }
}

// A frame inside the page loads what it likes from the web, whatever its
// host, without touching the window, the desktop or the presence card; it
// never sends commands.
TEST_F(NavigationTest, FrameNavigations) {
  const std::string untrusted_nav = "ignoring bridge command navigation from untrusted document origin";
  struct Case {
    const char* name;
    std::string address;
    bool allowed;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"off-site https", "https://player.example/embed/1", true, {}},
      {"off-site http", "http://127.0.0.2:8000/frame", true, {}},
      {"the site itself", "https://quenmar.net/play", true, {}},
      {"about", "about:blank", true, {}},
      {"blob", "blob:https://quenmar.net/0d9c", true, {}},
      {"data", "data:text/html,hi", true, {}},
      {"command from a frame", "mavocmd://steam/pair?token=abcdefghijklmnop", false, {untrusted_nav}},
      {"mailto",
       "mailto:a@example.org",
       false,
       {"blocked navigation to unsupported scheme mailto: mailto:a@example.org"}},
      {"file",
       "file:///etc/passwd",
       false,
       {"blocked navigation to unsupported scheme file: file:///etc/passwd"}},
  };
  auto game = app.add_window("game", "https://quenmar.net/");
  BROKER_STATE.pairing_token_mu.lock();
  auto token_before = BROKER_STATE.pairing_token;
  BROKER_STATE.pairing_token_mu.unlock();
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_EQ(on_game_frame_navigation(*Url::parse(c.address)), c.allowed) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings) << c.name;
  }
  std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
  EXPECT_EQ(BROKER_STATE.pairing_token, token_before);
  EXPECT_TRUE(app.opened.empty());
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(app.state().nav_generation.load(), 0u);
  EXPECT_TRUE(game->calls.empty());
}

TEST_F(NavigationTest, BuiltWindowCancelsUnparseableAddresses) {
  app.state().boot_ready = true;
  app.state().updates_done = true;
  try_launch(app);
  threads.run_next();
  app.run_posted();
  auto game = app.fake_window("game");
  ASSERT_NE(game, nullptr);
  EXPECT_FALSE(game->spec.on_navigation("https://exa mple.org/"));
  EXPECT_FALSE(game->spec.on_navigation(""));
  EXPECT_TRUE(game->spec.on_navigation("https://quenmar.net/"));
  EXPECT_TRUE(app.opened.empty());
  // Its frames follow their own rule, and the web view learns the hosts a
  // main-frame document may come from and the scheme of commands.
  ASSERT_TRUE(game->spec.on_frame_navigation);
  EXPECT_TRUE(game->spec.on_frame_navigation("https://player.example/embed"));
  EXPECT_FALSE(game->spec.on_frame_navigation("mavocmd://app/quit"));
  EXPECT_FALSE(game->spec.on_frame_navigation("https://exa mple.org/"));
  EXPECT_EQ(game->spec.command_scheme, "mavocmd");
  EXPECT_EQ(game->spec.main_frame_hosts.with_subdomains, std::vector<std::string>{"quenmar.net"});
  EXPECT_TRUE(game->spec.main_frame_hosts.exact.empty());
  EXPECT_TRUE(app.opened.empty());
}

}  // namespace
