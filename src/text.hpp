// Small text helpers shared by every module: UTF-8 checks, Unicode
// White_Space trimming, ASCII case folding and the debug form used in log
// records (a text in double quotes with escapes, a list in brackets).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);
// A C0 or C1 control character, or DEL.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}
// Removes Unicode White_Space characters from both ends.
std::string_view trim_ws(std::string_view s);

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// "text" with \" \\ \n \r \t \0 escaped and other control characters as \u{..}.
std::string debug_str(std::string_view s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);

// Reads an environment variable; unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);

// Decodes one UTF-8 scalar value at s[i]; advances i. Invalid input gives
// U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
// The length of UTF-8 text in UTF-16 code units, as a page's script counts it.
std::size_t utf16_units(std::string_view text);
// The text for a log record: whole up to `max_bytes`, else its start cut at
// a character boundary and followed by "… (<n> bytes)", n being the whole
// text's length. Addresses that a page chooses may be any length.
std::string cut_for_record(std::string_view text, std::size_t max_bytes = 200);

}  // namespace quenmar
