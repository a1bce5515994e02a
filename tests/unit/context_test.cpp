/*
 * Checks the values built into the application context and the helpers that work on them: the
 * icon's pixels, the updater key test, and version parsing with precedence. build_context() gives
 * a result that has to hold a value before it is dereferenced; the first test asserts this, and
 * the icon and updater tests dereference it directly. The helper tables bring their own JSON and
 * version texts, so those cases do not depend on the build's settings.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"

using namespace quenmar;

TEST(Context, BuiltInValues) {
  auto ctx = build_context();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->identifier, "net.quenmar.client");
  EXPECT_EQ(ctx->package.version.to_string(), "1.38.0+1");
  EXPECT_EQ(ctx->package.version.major, 1u);
  EXPECT_EQ(ctx->package.version.minor, 38u);
  EXPECT_EQ(ctx->package.version.build, "1");
  EXPECT_EQ(ctx->package.description, "Quenmar \xe2\x80\x94 Ferrovale desktop client");
  // The policy is compared as one text, so the order of directives and sources counts as well as
  // their content.
  EXPECT_EQ(csp_text(ctx->csp),
            "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src https://quenmar.net https://www.quenmar.net http://localhost:* "
            "http://127.0.0.1:*; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(ctx->services["deep-link"]["desktop"]["schemes"], nlohmann::json({"mavo", "quenmar"}));
  EXPECT_FALSE(ctx->page_command_interface);
}

// Each pixel takes four bytes with alpha last, so 32 * 32 * 4 gives 4096 bytes and pixel idx has
// its alpha at idx * 4 + 3. The corners are pixels 0, 31, 992 and 1023; the opaque centre is pixel
// 528, with its alpha at byte 2115. The size assertions come first because they keep these indices
// in range.
TEST(Context, DefaultIconIs32x32WithTransparentCorners) {
  Icon icon = build_context()->default_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (int idx : {0, 31, 31 * 32, 32 * 32 - 1}) EXPECT_EQ(icon.rgba[idx * 4 + 3], 0) << idx;
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

// A key counts when it is a string with something other than white space in it, and Unicode blanks
// such as the no-break space are white space too. A missing level or a wrong type gives false
// rather than an error.
TEST(Context, HasUpdaterKey) {
  struct Case {
    const char* name;
    nlohmann::json services;
    bool want;
  } cases[] = {
      {"key", {{"updater", {{"pubkey", "dW50cnVzdGVk"}}}}, true},
      {"key with blanks around", {{"updater", {{"pubkey", "  abc \n"}}}}, true},
      {"empty", {{"updater", {{"pubkey", ""}}}}, false},
      {"blanks only", {{"updater", {{"pubkey", " \t\n "}}}}, false},
      {"no-break spaces only", {{"updater", {{"pubkey", "\xc2\xa0\xe2\x80\x83"}}}}, false},
      {"not a text", {{"updater", {{"pubkey", 5}}}}, false},
      {"no pubkey", {{"updater", {{"endpoints", {"x"}}}}}, false},
      {"no updater", {{"deep-link", {}}}, false},
      {"no configuration", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_updater_key(c.services), c.want) << c.name;
  // The expected answer is taken from the build setting, so this line suits builds with and
  // without a key.
  EXPECT_EQ(has_updater_key(build_context()->services), !std::string(QUENMAR_UPDATER_PUBKEY).empty());
}

TEST(Context, SemVerParseAndPrecedence) {
  EXPECT_FALSE(SemVer::parse("1.38").ok());
  EXPECT_FALSE(SemVer::parse("01.2.3").ok());
  EXPECT_FALSE(SemVer::parse("1.2.3+").ok());
  EXPECT_FALSE(SemVer::parse("1.2.3-01").ok());
  EXPECT_EQ(SemVer::parse("1.2.3-rc.1+b.7")->to_string(), "1.2.3-rc.1+b.7");
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.38.0+1", "1.38.0", 0},      // build metadata does not count
      {"1.38.0+1", "1.38.0+9", 0},
      {"1.38.0", "1.39.0", -1},
      {"1.38.1", "1.38.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  for (const auto& c : cases) {
    int got = compare_precedence(*SemVer::parse(c.a), *SemVer::parse(c.b));
    // Reduces the result to its sign, so a comparison that returned -3 would still match -1.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
}
