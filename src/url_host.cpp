/*
 * Turns the host part of a URL into its canonical text or an error. A leading "[" selects the IPv6
 * path, which parses into eight 16-bit pieces and prints those again; otherwise the special flag
 * decides between percent-encoding the input as it is and the domain path. A domain is decoded,
 * mapped to ASCII, checked for forbidden bytes and, when its last label looks numeric, must then
 * parse as IPv4. The helpers share no state: the address parsers return an empty optional on
 * failure, and their callers choose the error text.
 */
#include "url_host.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "text.hpp"
#include "url.hpp"
#include "url_encode.hpp"

namespace quenmar::url_detail {

namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view s, std::size_t& p, Ipv6& address, int& piece) {
  // The four numbers fill two pieces, so at least pieces 6 and 7 must still be free.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (p < s.size()) {
    if (numbers_seen > 0) {
      if (s[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || !is_ascii_digit(s[p])) return false;
    // -1 means that no digit has been read yet, which tells a lone 0 (allowed) from a 0 followed
    // by another digit (refused).
    int value = -1;
    while (p < s.size() && is_ascii_digit(s[p])) {
      int digit = s[p] - '0';
      if (value == 0) return false;  // no leading zeros
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    // Two numbers share a piece: 192.168 gives 0xC0, then 0xC0 * 0x100 + 168 = 0xC0A8, and the
    // piece advances after the second and fourth number.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Moves the pieces after the "::" to the end of the address.
void expand_compression(Ipv6& address, int piece, int compress) {
  // For "1::2:3" compress is 2 and piece is 4, so two pieces move: 3 from index 3 to 7, then 2
  // from index 2 to 6. Working from the back with swaps leaves zeros in the gap.
  int swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[piece], address[compress + swaps - 1]);
    --piece;
    --swaps;
  }
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  if (p < s.size() && s[p] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    p = 2;
    // One zero piece is counted for the "::" right away, so compress is 1 here and piece 0 keeps
    // its initial zero.
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && p < s.size() && hex_value(s[p]) >= 0) {
      value = value * 0x10 + hex_value(s[p]);
      ++p;
      ++length;
    }
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a decimal number, so the position goes back to their
      // start and the tail parser reads them again. It succeeds only at the end of the input,
      // hence the break.
      p -= length;
      if (!parse_ipv6_ipv4_tail(s, p, address, piece)) return std::nullopt;
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (p >= s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    expand_compression(address, piece, *compress);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A colon already follows the piece before the run, so one more completes the "::"; at the
      // start both are needed. The loop's own ++i skips the last piece of the run.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One dotted part of an IPv4 address in decimal, octal ("0" prefix) or hex
// ("0x" prefix). Values are clamped just above 2^32: anything that large
// fails the address whatever its exact size.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // The cap also stops overflow: 2^33 * 16 + 15 fits easily in 64 bits. A bare "0x" has no digits
  // left and counts as 0.
  const std::uint64_t cap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(cap, value * radix + digit);
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  // Digits alone are enough even when they form no valid number: "09" is bad octal, yet counts as
  // numeric, so parse_domain reports an invalid address instead of accepting a domain name.
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t last = numbers[count - 1];
  // The last part fills all bytes the earlier ones leave over: with two parts it may reach 2^24 -
  // 1. "127.1" gives 1 + (127 << 24), printed as 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool has_forbidden_domain_byte(std::string_view s) {
  for (char c : s)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return true;
  return false;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return err("invalid host character");
  std::string out;
  append_encoded(out, input, C0_CONTROL_SET);
  return out;
}

Result<std::string> parse_domain(std::string_view input) {
  std::string domain = to_valid_utf8(percent_decode(input));
  // Forbidden ASCII survives the IDNA mapping unchanged, so checking first
  // only gives the failure a more telling name.
  if (has_forbidden_domain_byte(domain)) return err("invalid domain character");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // The mapping can turn a non-ASCII character into an ASCII one, which the first check could not
  // see.
  if (has_forbidden_domain_byte(*ascii)) return err("invalid domain character");
  if (!ends_in_number(*ascii)) return ascii;
  auto ipv4 = parse_ipv4(*ascii);
  if (!ipv4) return err("invalid IPv4 address");
  return serialize_ipv4(*ipv4);
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return err("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return err("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  return parse_domain(input);
}

}  // namespace quenmar::url_detail
