// The query of a page command. Input: a key on the first line, then the
// rest of a command address, parsed as "mavocmd://" followed by it.
//
// Properties:
// - collect_query_pairs equals a second reading of the query: split at
//   "&", empty pieces skipped, each split at its first "=", "+" read as a
//   space and percent escapes decoded;
// - query_value of a key is the value of the first pair with that key, for
//   the input's key and for every key the query holds;
// - query_number gives a number only for a value that is a whole decimal
//   (sign, digits, fraction, exponent) and then its finite value; a decimal
//   that fits a double always gives one;
// - none of them throws.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "bridge.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"
#include "text_rules.hpp"

namespace {

using quenmar::Url;

std::string form_decode(std::string_view s) {
  return quenmar::to_valid_utf8(quenmar::fuzz::percent_decoded(s, true));
}

std::vector<std::pair<std::string, std::string>> query_pairs(const Url& command) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto query = command.query();
  if (!query) return pairs;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

bool digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool whole_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const bool whole = digits(s);
  bool fraction = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    fraction = digits(s);
  }
  if (!whole && !fraction) return false;
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (!digits(s)) return false;
  }
  return s.empty();
}

void check_key(const Url& command, const std::vector<std::pair<std::string, std::string>>& pairs,
               const std::string& key, std::string_view input) {
  std::optional<std::string> first;
  for (const auto& [k, v] : pairs)
    if (k == key) {
      first = v;
      break;
    }
  const auto value = quenmar::query_value(command, key);
  FUZZ_CHECK(value == first, input);
  const auto number = quenmar::query_number(command, key);
  if (number) {
    FUZZ_CHECK(value && whole_decimal(*value) && std::isfinite(*number), input);
    FUZZ_CHECK(std::strtod(value->c_str(), nullptr) == *number, input);
    return;
  }
  if (!value || !whole_decimal(*value)) return;
  errno = 0;
  const double read = std::strtod(value->c_str(), nullptr);
  const bool fits = errno != ERANGE && std::isfinite(read);
  FUZZ_CHECK(!fits, input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto fields = quenmar::fuzz::split_fields(input, 2);
  auto command = Url::parse("mavocmd://" + std::string(fields[1]));
  if (!command) return 0;
  const auto pairs = query_pairs(*command);
  std::vector<std::string> joined;
  for (const auto& [k, v] : pairs) joined.push_back(k + "=" + v);
  FUZZ_CHECK(quenmar::collect_query_pairs(*command) == joined, input);
  std::set<std::string> keys{std::string(fields[0])};
  for (const auto& [k, v] : pairs) keys.insert(k);
  for (const auto& key : keys) check_key(*command, pairs, key, input);
  return 0;
}
