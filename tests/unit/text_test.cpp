/*
 * Checks the text helpers against fixed inputs: quoting for logs, trimming, UTF-8 checks and
 * repair, ASCII case and environment lookup. The tests share no state, apart from one environment
 * variable that its own test sets and removes.
 */
#include "text.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace quenmar;

TEST(Text, DebugForm) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line ends and tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other controls", "\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"non-ascii kept", "caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"c1 control", "\xc2\x85", "\"\\u{85}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.want) << c.name;
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"/usr/bin/quen-mar", "mavo://a:1"}), "[\"/usr/bin/quen-mar\", \"mavo://a:1\"]");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r a\x0b\x0c", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},               // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // zero-width space is not White_Space
      {"\xe2\x80\xa8\xe2\x80\xa9y\xe2\x80\x82", "y"},  // line and paragraph separators, en space
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.want) << debug_str(c.in);
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // The one bad byte becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
  // Only A to Z are lowered, so the bytes of Ä stay. The literal is split because B would
  // otherwise be read as another hex digit of \x84.
  EXPECT_EQ(ascii_lower("MaVo://\xc3\x84" "B"), "mavo://\xc3\x84" "b");
  EXPECT_TRUE(ascii_iequals("CONNECT", "connect"));
  EXPECT_FALSE(ascii_iequals("connect", "connec"));
}

TEST(Text, EnvVarRequiresValidUtf8) {
  ::setenv("QUENMAR_TEST_VAR", "ok", 1);
  EXPECT_EQ(env_var("QUENMAR_TEST_VAR"), "ok");
  ::setenv("QUENMAR_TEST_VAR", "bad\xff", 1);
  // An invalid value looks the same as an unset variable, whereas an empty one is still returned.
  EXPECT_EQ(env_var("QUENMAR_TEST_VAR"), std::nullopt);
  ::setenv("QUENMAR_TEST_VAR", "", 1);
  EXPECT_EQ(env_var("QUENMAR_TEST_VAR"), "");
  ::unsetenv("QUENMAR_TEST_VAR");
  EXPECT_EQ(env_var("QUENMAR_TEST_VAR"), std::nullopt);
}
