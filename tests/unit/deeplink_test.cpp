#include "deeplink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_app.hpp"

using namespace quenmar;
using namespace quenmar::testing;

namespace {

// The mod is a view because a parsed link refers to a fixed word such as MOD_LUMBRA, while the
// input and the expected server own their text.
struct LinkCase {
  const char* name;
  std::string input;
  std::optional<std::string> server;  // none: no link
  std::optional<std::string_view> mod;
};

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// A host of the given length made of "a" labels, so it stays well formed.
std::string host_of(std::size_t n) {
  std::string h = repeat('a', n);
  // Dots go at 1, 11, 21 and so on, which keeps the labels far below the DNS limit of 63 bytes.
  // The bound leaves the last position alone, since a trailing dot would make the host invalid for
  // another reason than its length. With n = 253 the last dot is at 251, followed by one "a".
  for (std::size_t i = 1; i + 1 < n; i += 10) h[i] = '.';
  return h;
}

const std::vector<LinkCase>& link_cases() {
  static const std::vector<LinkCase> cases = {
      {"capitals and surrounding spaces", " MAVO://Connect?IP=10.0.0.5:27015&Mod=Lumbra ", "10.0.0.5:27015",
       MOD_LUMBRA},
      {"bare address with trailing slashes", "mavo://10.0.0.5:27015///", "10.0.0.5:27015", std::nullopt},
      {"connect slash form", "quenmar://connect/10.0.0.5:27015/", "10.0.0.5:27015", std::nullopt},
      {"connect slash form in capitals", "Quenmar://CONNECT/host:1", "host:1", std::nullopt},
      {"later address key after an invalid one", "mavo://connect?server=bad&ip=10.0.0.5:27015",
       "10.0.0.5:27015", std::nullopt},
      {"first valid address key wins", "mavo://connect?connect=a:1&ip=b:2", "a:1", std::nullopt},
      {"mod alone is no link", "mavo://connect?mod=ferro", std::nullopt, std::nullopt},
      {"unknown mod is left out", "mavo://connect?ip=10.0.0.5:27015&mod=other", "10.0.0.5:27015",
       std::nullopt},
      {"later mod key after an unknown mod", "mavo://connect?game=other&gamedir= FERRO &ip=h:3", "h:3",
       MOD_FERRO},
      {"first valid mod wins", "mavo://connect?ip=h:3&mod=lumbra&mod=ferro", "h:3", MOD_LUMBRA},
      {"pieces without = are skipped", "mavo://connect?ip&&x=1&ip=h:4", "h:4", std::nullopt},
      {"value keeps later =", "mavo://connect?ip=h:5=6", std::nullopt, std::nullopt},
      {"key is not trimmed", "mavo://connect? ip=h:5", std::nullopt, std::nullopt},
      {"connect slash head before ?", "mavo://connect/?ip=10.0.0.5:27015", std::nullopt, std::nullopt},
      {"empty head before ?", "mavo://?ip=10.0.0.5:27015", std::nullopt, std::nullopt},
      {"path after the address", "mavo://10.0.0.5:27015/x", std::nullopt, std::nullopt},
      {"other head before slash", "mavo://join/10.0.0.5:27015", std::nullopt, std::nullopt},
      {"percent-encoded address", "mavo://connect?ip=10.0.0.5%3A27015", std::nullopt, std::nullopt},
      {"plus in the value is not a space", "mavo://connect?ip=h:+27015", "h:27015", std::nullopt},
      {"other scheme", "steam://10.0.0.5:27015", std::nullopt, std::nullopt},
      {"empty scheme", "://10.0.0.5:27015", std::nullopt, std::nullopt},
      {"no scheme separator", "mavo:10.0.0.5:27015", std::nullopt, std::nullopt},
      {"web address", "https://quenmar.net/play", std::nullopt, std::nullopt},
  };
  return cases;
}

// The expected server is the normalised address, which may differ from the input: "h:00027015"
// becomes "h:27015".
struct AddressCase {
  const char* name;
  std::string input;
  std::optional<std::string> server;
};

// Limits are tested from both sides: ports 1 and 0, 65535 and 65536, hosts of 253 and 254 bytes.
// The very long port must be refused, not wrapped round into the valid range. A single plus sign
// and leading zeros are accepted and disappear from the result. Dots and hyphens are checked at
// the two ends of the whole host, not of each label, which is why "a.-b" passes while "-a" does
// not. Trimming covers Unicode blanks such as U+3000.
const std::vector<AddressCase>& address_cases() {
  static const std::vector<AddressCase> cases = {
      {"plain", "10.0.0.5:27015", "10.0.0.5:27015"},
      {"leading plus", "h:+27015", "h:27015"},
      {"leading zeros", "h:00027015", "h:27015"},
      {"largest port", "h:65535", "h:65535"},
      {"smallest port", "h:1", "h:1"},
      {"white space around the address", "\t h:27015 \u3000", "h:27015"},
      {"trailing slashes", "h:27015//", "h:27015"},
      {"port 0", "h:0", std::nullopt},
      {"port 00000", "h:00000", std::nullopt},
      {"port 65536", "h:65536", std::nullopt},
      {"huge port", "h:99999999999999999999999", std::nullopt},
      {"negative port", "h:-1", std::nullopt},
      {"lone plus", "h:+", std::nullopt},
      {"lone minus", "h:-", std::nullopt},
      {"two plus signs", "h:++1", std::nullopt},
      {"empty port", "h:", std::nullopt},
      {"space inside the port", "h:27 015", std::nullopt},
      {"no colon", "h", std::nullopt},
      {"empty host", ":27015", std::nullopt},
      {"253-byte host", host_of(253) + ":1", host_of(253) + ":1"},
      {"254-byte host", host_of(254) + ":1", std::nullopt},
      {"leading dot", ".a:1", std::nullopt},
      {"trailing dot", "a.:1", std::nullopt},
      {"leading hyphen", "-a:1", std::nullopt},
      {"trailing hyphen", "a-:1", std::nullopt},
      {"double dot", "a..b:1", std::nullopt},
      {"underscore", "a_b:1", std::nullopt},
      {"bracketed IPv6", "[::1]:1", std::nullopt},
      {"non-ASCII byte", "h\xc3\xa9:1", std::nullopt},
      {"space inside the host", "a b:1", std::nullopt},
      {"hyphen after a dot passes", "a.-b:1", "a.-b:1"},
      {"letter case kept", "GameHost:27015", "GameHost:27015"},
  };
  return cases;
}

}  // namespace

// Presence is compared first and ends the test on a mismatch. After the early continue, both the
// link and the expected server therefore hold a value and can be dereferenced.
TEST(DeepLinkParse, LinkForms) {
  for (const auto& c : link_cases()) {
    auto link = parse_link(c.input);
    ASSERT_EQ(link.has_value(), c.server.has_value()) << c.name;
    if (!link) continue;
    EXPECT_EQ(link->server, *c.server) << c.name;
    EXPECT_EQ(link->mod, c.mod) << c.name;
    // The mod refers to a fixed word, never into the input, which the link outlives.
    if (link->mod) {
      // A view into the input would start at one of its bytes, so the range is half open and
      // leaves out the end pointer.
      auto* at = link->mod->data();
      EXPECT_FALSE(at >= c.input.data() && at < c.input.data() + c.input.size()) << c.name;
    }
  }
}

// parse_address() gives the same type as parse_link(), but a plain address has no place to name a
// mod, so that field must stay empty.
TEST(DeepLinkParse, AddressForms) {
  for (const auto& c : address_cases()) {
    auto link = parse_address(c.input);
    ASSERT_EQ(link.has_value(), c.server.has_value()) << c.name;
    if (!link) continue;
    EXPECT_EQ(link->server, *c.server) << c.name;
    EXPECT_FALSE(link->mod) << c.name;
  }
}

TEST(DeepLinkParse, DisplayForm) {
  EXPECT_EQ(display(DeepLink{"h:1", MOD_FERRO}), "h:1 (ferro)");
  EXPECT_EQ(display(DeepLink{"h:1", std::nullopt}), "h:1");
}

// The origin variable shapes the play addresses, so a value from the surrounding shell would
// change the results. It is removed before each test and again afterwards, because one test sets
// it; an earlier value is not put back. The app and the log capture are built anew for each test,
// so no launch flag or log record carries over.
class DeepLinkRouting : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("MAVO_ORIGIN"); }
  void TearDown() override { unsetenv("MAVO_ORIGIN"); }
  // Takes the link out of the state instead of peeking at it: a second call without new routing
  // gives nothing. Tests keep the result in a variable when they need it more than once.
  std::optional<DeepLink> pending() { return take_pending_link(app.state()); }
  FakeApp app;
  LogCapture logs;
};

TEST_F(DeepLinkRouting, FirstValidLinkWinsAndLaterTextsAreNotExamined) {
  handle_links(app,
               {"/usr/bin/x", "foo://bar", "mavo://10.0.0.5:1", "mavo://10.0.0.6:2", "bar://never-examined"});
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"ignoring unusable deep link: foo://bar"});
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"deep link: connect to 10.0.0.5:1"});
  for (auto& r : logs.records()) EXPECT_EQ(r.target, log::DEEPLINK);
  EXPECT_EQ(pending(), (DeepLink{"10.0.0.5:1", std::nullopt}));
}

// An unusable text earns a warning when it contains "://" and does not begin with lower-case
// "http". Plain paths and options stay silent because they are ordinary arguments of a launch.
TEST_F(DeepLinkRouting, OnlyUnusableNonWebAddressesWarn) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"program path", "/usr/bin/quen-mar", false},
      {"option", "--verbose", false},
      {"web address", "https://quenmar.net/x", false},
      {"anything that begins with http", "httpfoo://x", false},
      {"the http test is case-sensitive", "HTTP://x", true},
      {"the separator alone", "://", true},
      {"foreign scheme", "steam://run/1", true},
      {"our scheme, unusable", "mavo://nowhere", true},
  };
  for (const auto& c : cases) {
    // Clears earlier records so that the counts below belong to this case alone.
    logs.clear();
    handle_links(app, {c.text});
    EXPECT_EQ(logs.has("ignoring unusable deep link: " + c.text), c.warns) << c.name;
    EXPECT_EQ(logs.records().size(), c.warns ? 1u : 0u) << c.name;
  }
  EXPECT_FALSE(pending());
}

// Parsing ignores surrounding blanks, but the warning repeats the text as it came. The three
// spaces after the colon are one from the message and two from the input.
TEST_F(DeepLinkRouting, UnusableLinkIsQuotedUnchanged) {
  handle_links(app, {"  mavo://connect?mod=ferro "});
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"ignoring unusable deep link:   mavo://connect?mod=ferro "});
  EXPECT_FALSE(pending());
}

TEST_F(DeepLinkRouting, BeforeLaunchTheLastRoutedLinkWaits) {
  app.current_links = std::vector<std::string>{"mavo://10.0.0.6:2"};
  setup_deep_links(app, {"/opt/quenmar/quen-mar", "mavo://10.0.0.5:1"});
  EXPECT_EQ(app.scheme_registrations, 1);
  EXPECT_EQ(app.deep_link_listeners.size(), 1u);
  auto link = pending();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->server, "10.0.0.6:2");
  EXPECT_EQ(play_url(link).href(), "https://quenmar.net/play?connect=10.0.0.6%3A2");
}

// The first argument is taken as the program path, so even a valid link in that position is not
// routed. A failed registration becomes a warning and set-up goes on; the failure to read the
// current links adds no warning of its own.
TEST_F(DeepLinkRouting, SetupSkipsTheProgramPathAndSurvivesServiceFailures) {
  app.register_error = "no desktop";
  app.current_links_error = "broken";
  setup_deep_links(app, {"mavo://10.0.0.9:9"});
  EXPECT_FALSE(pending());
  auto warns = logs.messages(log::Level::Warn);
  EXPECT_EQ(warns, std::vector<std::string>{"could not register the deep link schemes: no desktop"});
  EXPECT_EQ(logs.records().front().target, log::LIB);
}

// The calls are compared in order: navigation first, then unminimize and focus. There is no show,
// so a window hidden to the tray takes the new address and stays hidden. The link has been used up
// and must not be pending as well.
TEST_F(DeepLinkRouting, AfterLaunchTheGameWindowNavigatesWithoutShow) {
  auto game = app.add_window("game", "https://quenmar.net/");
  game->visible = false;  // hidden to the tray
  app.state().launched = true;
  handle_links(app, {"mavo://connect?ip=10.0.0.5:27015&mod=lumbra"});
  EXPECT_EQ(game->calls,
            (std::vector<std::string>{"navigate https://quenmar.net/play?connect=10.0.0.5%3A27015&mod=lumbra",
                                      "unminimize", "focus"}));
  EXPECT_FALSE(game->visible);
  EXPECT_TRUE(logs.has("deep link -> https://quenmar.net/play?connect=10.0.0.5%3A27015&mod=lumbra"));
  EXPECT_FALSE(pending());
}

// The launch flag alone does not decide the route. Without a window named "game" there is nothing
// to navigate, so the link goes back to waiting, and the second take shows that the first one
// emptied the slot.
TEST_F(DeepLinkRouting, LaunchedWithoutGameWindowKeepsTheLinkPending) {
  app.state().launched = true;
  handle_links(app, {"mavo://h:1"});
  EXPECT_EQ(pending(), (DeepLink{"h:1", std::nullopt}));
  EXPECT_FALSE(pending());
}

// The fake records the call even though it fails. The missing unminimize and focus show that
// handling stops there, and the link is not kept for another try. The log text repeats itself
// because the fake's own error also reads "navigate failed".
TEST_F(DeepLinkRouting, FailedNavigationDropsTheLink) {
  auto game = app.add_window("game");
  game->fail.insert("navigate");
  navigate_to_link(app, DeepLink{"h:1", MOD_FERRO});
  EXPECT_EQ(game->calls,
            std::vector<std::string>{"navigate https://quenmar.net/play?connect=h%3A1&mod=ferro"});
  EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"navigate failed: navigate failed"});
  EXPECT_EQ(logs.records().back().target, log::GAME);
  EXPECT_FALSE(pending());
}

TEST_F(DeepLinkRouting, PlayAddressFollowsTheOrigin) {
  struct Case {
    const char* name;
    const char* origin;  // nullptr: the built-in origin
    std::optional<DeepLink> link;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"root without a link", nullptr, std::nullopt, "https://quenmar.net/"},
      {"link without mod", nullptr, DeepLink{"GameHost:27015", std::nullopt},
       "https://quenmar.net/play?connect=GameHost%3A27015"},
      {"origin path replaced", "https://example.test/base/", DeepLink{"h:1", std::nullopt},
       "https://example.test/play?connect=h%3A1"},
      {"origin query kept before the pairs", "https://example.test/?lang=de", DeepLink{"h:1", MOD_LUMBRA},
       "https://example.test/play?lang=de&connect=h%3A1&mod=lumbra"},
      {"origin query kept at the root", "https://example.test/x?lang=de", std::nullopt,
       "https://example.test/?lang=de"},
      {"international origin host in its ASCII form", "https://ＳＴＡＧＩＮＧ.bücher.example",
       DeepLink{"h:1", std::nullopt}, "https://staging.xn--bcher-kva.example/play?connect=h%3A1"},
  };
  for (const auto& c : cases) {
    if (c.origin)
      setenv("MAVO_ORIGIN", c.origin, 1);
    else
      unsetenv("MAVO_ORIGIN");
    EXPECT_EQ(play_url(c.link).href(), c.href) << c.name;
  }
}

TEST_F(DeepLinkRouting, EventPayloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> routed;
  };
  const std::vector<Case> cases = {
      {"one link", R"(["mavo://10.0.0.5:27015"])", "10.0.0.5:27015"},
      {"white space around the array", " \n[\"quenmar://connect/h:2\"]\t\r\n", "h:2"},
      {"first valid of several", R"(["https://quenmar.net/", "mavo://h:3", "mavo://h:4"])", "h:3"},
      {"link hosts are not mapped as domains", R"(["mavo://XN--BCHER-KVA.example:27015"])",
       "XN--BCHER-KVA.example:27015"},
      {"not an array", R"({"url": "mavo://h:6"})", std::nullopt},
      {"a bare string", R"("mavo://h:6")", std::nullopt},
      {"one unparsable URL among valid ones", R"(["mavo://h:7", "not a url"])", std::nullopt},
      {"an element that is no string", R"(["mavo://h:8", 8])", std::nullopt},
      {"text after the array", R"(["mavo://h:9"] x)", std::nullopt},
      {"a second array after the first", R"(["mavo://h:9"][])", std::nullopt},
      {"not JSON", "mavo://h:10", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    logs.clear();
    on_deep_link_event(app, c.payload);
    auto link = pending();
    ASSERT_EQ(link.has_value(), c.routed.has_value()) << c.name;
    if (link) {
      EXPECT_EQ(link->server, *c.routed) << c.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << c.name;
    }
  }
}

// Set-up stores its callback in the fake, and calling it by hand stands for an event that arrives
// later. This covers the wiring between the subscription and the routing, which the payload table
// bypasses by calling the handler directly.
TEST_F(DeepLinkRouting, SubscribedListenerRoutesEvents) {
  setup_deep_links(app, {"/opt/quenmar/quen-mar"});
  ASSERT_EQ(app.deep_link_listeners.size(), 1u);
  app.deep_link_listeners[0](R"(["mavo://h:11"])");
  EXPECT_EQ(pending(), (DeepLink{"h:11", std::nullopt}));
}
