#include "text.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace quenmar {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked, so callers must keep i below s.size(); the continuation bytes after it
  // are bounds-checked.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode ASCII in two bytes: C1 BF would be 0x7F.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // F0 followed by 80 to 8F would encode a value below U+10000, which fits in three bytes; F4
    // followed by 90 or more would pass U+10FFFF, the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space and trimming
      // keeps it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t n = utf8_seq_len(s, i);
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(i); break;
    case 2: cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F); break;
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, which join to U+20AC.
    case 3: cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); break;
    case 4:
      cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      break;
    // Moving on by one byte guarantees progress, so loops over broken text still end.
    default: i += 1; return 0xFFFD;
  }
  i += n;
  return cp;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return units;
}

std::string cut_for_record(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    if (i > max_bytes) break;
    end = i;
  }
  return std::string(text.substr(0, end)) + "… (" + std::to_string(text.size()) + " bytes)";
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: its top bits, 3, go into the lead byte and its low six, 0x29, into the
    // continuation byte.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  // Most text is ASCII; skip it without decoding.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  while (i < s.size()) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A truncated multi-byte sequence counts as one replacement, as the
      // WHATWG decoder does: skip its continuation bytes too.
      std::size_t j = i + 1;
      unsigned char lead = static_cast<unsigned char>(s[i]);
      // The length the lead byte promises caps how far one replacement may reach. E2 82 41 becomes
      // one U+FFFD and then "A": 82 is swallowed and 41 stops the loop. A stray continuation byte
      // promises just 1 and is replaced alone.
      std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
      while (j < s.size() && j < i + want && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) {
        // Only swallow bytes that keep the prefix valid.
        unsigned char c1 = static_cast<unsigned char>(s[j]);
        if (j == i + 1) {
          // These second bytes can never follow this lead, so the lead is replaced by itself and
          // the byte is examined afresh: E0 80 gives two replacements.
          if ((lead == 0xE0 && c1 < 0xA0) || (lead == 0xED && c1 > 0x9F) || (lead == 0xF0 && c1 < 0x90) ||
              (lead == 0xF4 && c1 > 0x8F) || lead > 0xF4)
            break;
        }
        ++j;
      }
      i = j;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    char32_t c = next_code_point(s, j);
    if (!is_white_space(c) || c == 0xFFFD) break;
    start = j;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t j = k;
    char32_t c = next_code_point(s, j);
    // Decoding forward from k must land exactly on end, otherwise the tail is malformed and
    // trimming stops. In "a", space, 80 the step back reaches the space, but decoding it ends one
    // byte short, so both bytes stay.
    if (j != end || !is_white_space(c)) break;
    end = k;
  }
  // The result points into the caller's text and must not outlive it; blank input gives an empty
  // view.
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_str(items[i]);
  }
  out += ']';
  return out;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv(). A
  // variable set to nothing gives an empty string, not an absent value.
  return std::string(s);
}

}  // namespace quenmar
