// application/x-www-form-urlencoded. Input: any text, read as a query.
//
// Properties:
// - parse, serialise and parse again gives the same pairs, and serialising
//   those gives the same text (the serialised form is a fixed point);
// - every decoded name and value is valid UTF-8;
// - the serialised text holds only the bytes the serializer may emit;
// - pairs made from the input (split at every second line feed) survive a
//   serialise and parse unchanged once they are valid UTF-8;
// - percent decoding never makes a text longer.
#include <string>

#include "fuzz_support.hpp"
#include "text.hpp"
#include "url.hpp"

namespace {

using quenmar::QueryPairs;

bool serializer_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == '+' || c == '%' || c == '=' || c == '&';
}

// Names and values taken line by line; a lone last line is a name with an
// empty value.
QueryPairs pairs_from_lines(std::string_view input) {
  QueryPairs pairs;
  while (!input.empty() && pairs.size() < 64) {
    auto fields = quenmar::fuzz::split_fields(input, 3);
    pairs.emplace_back(quenmar::to_valid_utf8(fields[0]), quenmar::to_valid_utf8(fields[1]));
    input = fields[2];
  }
  return pairs;
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);

  const QueryPairs parsed = quenmar::form_urlencoded_parse(input);
  for (const auto& [name, value] : parsed)
    FUZZ_CHECK(quenmar::is_valid_utf8(name) && quenmar::is_valid_utf8(value), input);
  const std::string text = quenmar::form_urlencoded_serialize(parsed);
  for (char c : text) FUZZ_CHECK(serializer_byte(c), input);
  FUZZ_CHECK(quenmar::form_urlencoded_parse(text) == parsed, input);
  FUZZ_CHECK(quenmar::form_urlencoded_serialize(quenmar::form_urlencoded_parse(text)) == text, input);

  const QueryPairs made = pairs_from_lines(input);
  FUZZ_CHECK(quenmar::form_urlencoded_parse(quenmar::form_urlencoded_serialize(made)) == made, input);

  FUZZ_CHECK(quenmar::percent_decode(input).size() <= input.size(), input);
  return 0;
}
