/*
 * Converts between form-urlencoded text and name and value pairs, and decodes percent escapes.
 * Parsing splits the raw text before it decodes the parts, so an escaped "&" or "=" stays inside
 * its name or value.
 */
#include "text.hpp"
#include "url.hpp"
#include "url_encode.hpp"

namespace quenmar {

using namespace url_detail;

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    int hi = -1, lo = -1;
    // A cut-off "%4" or a non-hex "%zz" is copied as it stands.
    if (input[i] == '%' && i + 2 < input.size()) {
      hi = hex_value(input[i + 1]);
      lo = hex_value(input[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

namespace {

std::string decode_form_part(std::string_view part) {
  // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  std::string plus_as_space(part);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return to_valid_utf8(percent_decode(plus_as_space));
}

void append_form_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    // The form set holds the space too, so without this test it would come out as "%20".
    if (c == ' ')
      out += '+';
    else
      append_encoded(out, static_cast<unsigned char>(c), FORM_SET);
  }
}

}  // namespace

QueryPairs form_urlencoded_parse(std::string_view input) {
  QueryPairs pairs;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without "=" is all name, with an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return pairs;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_form_encoded(out, pairs[i].first);
    out += '=';
    append_form_encoded(out, pairs[i].second);
  }
  return out;
}

}  // namespace quenmar
