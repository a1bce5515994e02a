/*
 * Drives the configuration readers through tables of environment values and inputs. Where a case
 * needs an environment value, a ScopedEnv object is created inside the loop body, so the function
 * under test runs during that object's lifetime and the next case starts with its own. The origin
 * tests build on one another: first the built-in constants, then the override text beside the URL
 * derived from it, then the host rule that follows from that URL. Several tables treat an unset
 * variable and an empty one as separate cases, which is why they hold optional strings.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "context.hpp"
#include "fake_app.hpp"
#include "text.hpp"
#include "scoped_env.hpp"

using quenmar::testing::ScopedEnv;

using namespace quenmar;

namespace {


// An absent variable, as opposed to one set to empty text. For MAVO_ORIGIN the first gives the
// built-in origin, while the second gives an empty origin().
const std::optional<std::string> UNSET;

}  // namespace

// The constant is stored without a trailing slash, but href() writes the root path, hence the
// added "/" in the comparison. The host constants are tied to the origin here, so changing one of
// them alone fails the test.
TEST(Config, BuiltInOriginIsHttpsOnTheApexHost) {
  auto url = Url::parse(DEFAULT_ORIGIN);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), std::string(APEX_HOST));
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->href(), std::string(DEFAULT_ORIGIN) + "/");
  EXPECT_EQ(WWW_HOST, "www." + std::string(APEX_HOST));
}

// The two functions are compared separately because they part ways on odd input. origin() keeps
// the text minus its trailing slashes, even when it is no URL, while origin_url() falls back to
// the built-in site if the text cannot be parsed. In the white space case the leading blank
// survives in origin() and is gone from the URL.
TEST(Config, Origin) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string origin, url;
  } cases[] = {
      {"unset", UNSET, "https://quenmar.net", "https://quenmar.net/"},
      {"every trailing slash removed", "http://localhost:5173///", "http://localhost:5173",
       "http://localhost:5173/"},
      {"empty stays empty, the URL falls back", "", "", "https://quenmar.net/"},
      {"not a URL is kept, the URL falls back", "not a url/", "not a url", "https://quenmar.net/"},
      {"white space is not removed", " https://staging.quenmar.net", " https://staging.quenmar.net",
       "https://staging.quenmar.net/"},
      {"invalid UTF-8 counts as unset", "https://x\xff.test", "https://quenmar.net", "https://quenmar.net/"},
      {"origin with a path keeps it", "https://quenmar.net/beta/", "https://quenmar.net/beta",
       "https://quenmar.net/beta"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MAVO_ORIGIN", c.env);
    EXPECT_EQ(origin(), c.origin) << c.name;
    EXPECT_EQ(origin_url().href(), c.url) << c.name;
  }
}

TEST(Config, TrustedHosts) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> host;
    std::optional<bool> want;
  } cases[] = {
      {"apex", UNSET, "quenmar.net", true},
      {"www", UNSET, "www.quenmar.net", true},
      {"deeper sub-domain", UNSET, "a.b.quenmar.net", true},
      {"trailing dot", UNSET, "quenmar.net.", true},
      {"capitals and several trailing dots", UNSET, "WWW.Quenmar.NET..", true},
      {"ends with the apex text without a dot", UNSET, "evilquenmar.net", false},
      {"apex as a sub-domain of another host", UNSET, "quenmar.net.evil.test", false},
      {"empty host", UNSET, "", false},
      {"missing host", UNSET, std::nullopt, std::nullopt},
      {"www origin trusts sub-domains too", "https://www.quenmar.net", "cdn.quenmar.net", true},
      {"other origin: its host", "http://localhost:5173", "LOCALHOST.", true},
      {"other origin: not the apex", "http://localhost:5173", "quenmar.net", false},
      {"other origin: not its sub-domains", "http://localhost:5173", "a.localhost", false},
      {"staging origin: exact host only", "https://Staging.quenmar.net", "staging.quenmar.net", true},
      {"staging origin: apex refused", "https://Staging.quenmar.net", "quenmar.net", false},
      {"origin without host falls back to the apex", "mavo:nowhere", "www.quenmar.net", true},
      {"unusable origin follows the built-in site", "not a url", "quenmar.net", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MAVO_ORIGIN", c.env);
    // The view points into the table's own string, which outlives the call. A missing host leaves
    // the optional empty instead of becoming empty text, since the two give different results.
    std::optional<std::string_view> host;
    if (c.host) host = *c.host;
    EXPECT_EQ(is_trusted_host(host), c.want) << c.name;
  }
}

// Letter case and trailing slashes are dropped before the comparison, so "/Play.HTML///" passes.
// The start of the path is not tidied up in the same way: both "play" and "//play" fail.
TEST(Config, PlayPath) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/play", true},      {"/play/", true}, {"/PLAY", true},    {"/Play.HTML///", true},
      {"/", false},         {"", false},      {"/play/x", false}, {"/player", false},
      {"/play.htm", false}, {"play", false},  {"//play", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_play_path(c.path), c.want) << debug_str(c.path);
}

// The match is exact, with no trimming and no case folding, so "1 " and "TRUE" leave the switch
// off.
TEST(Config, Switches) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"1", true},   {"true", true}, {"on", true},   {"TRUE", false}, {"On", false},    {"1 ", false},
      {" 1", false}, {"", false},    {"yes", false}, {UNSET, false},  {"1\xff", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MAVO_FULLSCREEN", c.value);
    EXPECT_EQ(env_switch("MAVO_FULLSCREEN"), c.want) << debug_str(c.value.value_or("<unset>"));
  }
}

// White space is trimmed before the length is checked, and a value that is blank after trimming
// counts as unset, without a warning. The non-ASCII case has nine digits of two bytes each, so its
// 18 bytes would pass a check of the byte length alone; the digits themselves must be ASCII.
TEST(Config, DiscordApplicationId) {
  const std::string warning_tail = " - expected a 17-20 digit snowflake";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> want;
    std::string warning;  // empty: nothing logged
  } cases[] = {
      {"17 digits", "12345678901234567", "12345678901234567", ""},
      {"20 digits", "12345678901234567890", "12345678901234567890", ""},
      {"white space removed first", " \t12345678901234567\n", "12345678901234567", ""},
      {"16 digits", "1234567890123456", std::nullopt, "\"1234567890123456\""},
      {"21 digits", "123456789012345678901", std::nullopt, "\"123456789012345678901\""},
      {"a letter", "1234567890123456a", std::nullopt, "\"1234567890123456a\""},
      {"non-ASCII digits", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9",
       std::nullopt, "\"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\""},
      {"escapes in the debug form", "12\"3\n4", std::nullopt, "\"12\\\"3\\n4\""},
      {"spaces only", "   ", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"unset", UNSET, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("MAVO_DISCORD_CLIENT_ID", c.value);
    // Created before the call so that it is in place when the warning is logged, and made anew for
    // each case so that earlier warnings do not raise the count.
    quenmar::testing::LogCapture capture;
    EXPECT_EQ(discord_app_id(), c.want) << c.name;
    auto records = capture.records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    // Stops the test here on a wrong count, because the lines below index the first record.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Warn) << c.name;
    EXPECT_EQ(records[0].target, "quenmar_lib::config") << c.name;
    EXPECT_EQ(records[0].message, "discord: ignoring application id " + c.warning + warning_tail) << c.name;
  }
}
