// Percent-encoding by the URL Standard's encode sets. Internal to the URL
// module: the parser and the form-urlencoded serializer share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenmar::url_detail {

// Each set is a bit; a byte's table entry holds the bits of every set that
// contains it. Bytes from 0x80 up (every byte of a non-ASCII code point) are
// in all of them.
enum EncodeSet : std::uint8_t {
  C0_CONTROL_SET = 1,
  FRAGMENT_SET = 2,
  QUERY_SET = 4,
  SPECIAL_QUERY_SET = 8,
  PATH_SET = 16,
  USERINFO_SET = 32,
  COMPONENT_SET = 64,
  FORM_SET = 128,
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends one byte, percent-encoded when the set holds it.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set);

int hex_value(char c);  // -1 for a non-hex character

}  // namespace quenmar::url_detail
