#include "url_encode.hpp"

#include <array>

namespace quenmar::url_detail {

namespace {

// The sets nest mostly, but not entirely (the fragment set holds "`" and
// not "#", the query set the other way round), so each byte carries one bit
// per set instead of a single "level".
constexpr std::array<std::uint8_t, 256> build_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  const std::uint8_t all = 0xFF;
  for (int c = 0; c < 0x20; ++c) t[c] = all;
  for (int c = 0x7F; c < 0x100; ++c) t[c] = all;
  const std::uint8_t from_path = PATH_SET | USERINFO_SET | COMPONENT_SET | FORM_SET;
  const std::uint8_t from_query = QUERY_SET | SPECIAL_QUERY_SET | from_path;
  add(" \"<>", FRAGMENT_SET | from_query);
  add("`", FRAGMENT_SET | from_path);
  add("#", from_query);
  add("'", SPECIAL_QUERY_SET | FORM_SET);
  add("?{}", from_path);
  add("/:;=@[\\]^|", USERINFO_SET | COMPONENT_SET | FORM_SET);
  add("$%&+,", COMPONENT_SET | FORM_SET);
  add("!()~", FORM_SET);
  return t;
}

constexpr std::array<std::uint8_t, 256> TABLE = build_table();

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  return (TABLE[c] & set) != 0;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += HEX_UPPER[c >> 4];
  out += HEX_UPPER[c & 0xF];
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quenmar::url_detail
