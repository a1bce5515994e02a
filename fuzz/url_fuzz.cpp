// The URL parser. Input: "<text>" alone, or "<base>\n<relative>" when it
// holds a line feed (the whole input is also tried on its own, since line
// feeds are removed by the parser anyway).
//
// Properties of every URL that parses:
// - its href parses again to the same URL, component by component;
// - the getters put together give the href;
// - the href is printable ASCII, the scheme lower case, a special URL has a
//   host and a path that is not opaque, the default port is never kept;
// - the path and query setters keep all of this true, and a query built by
//   the form serializer reads back as the same pairs.
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "url.hpp"

namespace {

using quenmar::QueryPairs;
using quenmar::Url;

std::optional<std::uint16_t> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The URL put together from its getters alone.
std::string assemble(const Url& u) {
  std::string out = u.scheme() + ":";
  if (u.host()) {
    out += "//";
    if (!u.username().empty() || !u.password().empty()) {
      out += u.username();
      if (!u.password().empty()) out += ":" + u.password();
      out += "@";
    }
    out += *u.host();
    if (u.port()) out += ":" + std::to_string(*u.port());
  } else if (!u.has_opaque_path() && u.path().starts_with("//")) {
    out += "/.";
  }
  out += u.path();
  if (u.query()) out += "?" + *u.query();
  if (u.fragment()) out += "#" + *u.fragment();
  return out;
}

bool same_components(const Url& a, const Url& b) {
  return a.href() == b.href() && a.scheme() == b.scheme() && a.username() == b.username() &&
         a.password() == b.password() && a.host() == b.host() && a.port() == b.port() &&
         a.path() == b.path() && a.query() == b.query() && a.fragment() == b.fragment() &&
         a.has_opaque_path() == b.has_opaque_path() && a.is_special() == b.is_special() &&
         a.origin() == b.origin();
}

bool valid_scheme(const std::string& s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

bool printable_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

void check_url(const Url& u, std::string_view input) {
  FUZZ_CHECK(assemble(u) == u.href(), input);
  FUZZ_CHECK(printable_ascii(u.href()), input);
  FUZZ_CHECK(valid_scheme(u.scheme()), input);
  FUZZ_CHECK(!u.port() || u.port() != default_port(u.scheme()), input);
  FUZZ_CHECK(!u.query() || u.query()->find('#') == std::string::npos, input);
  if (u.is_special()) {
    FUZZ_CHECK(u.host().has_value() && !u.has_opaque_path(), input);
    FUZZ_CHECK(u.scheme() == "file" || !u.host()->empty(), input);
  }
  if (auto host = u.host(); host && u.is_special()) {
    for (char c : *host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), input);
  }
  auto again = Url::parse(u.href());
  FUZZ_CHECK(again.ok(), input);
  FUZZ_CHECK(same_components(u, *again), input);
}

// The setters that build game page addresses from the origin.
void check_setters(Url u, std::string_view text, std::string_view input) {
  u.set_path(text);
  check_url(u, input);
  u.set_query(text);
  check_url(u, input);
  QueryPairs pairs{{std::string(text), "host:27015"}, {"mod", std::string(text)}};
  pairs = quenmar::form_urlencoded_parse(quenmar::form_urlencoded_serialize(pairs));  // valid UTF-8 now
  u.set_query(quenmar::form_urlencoded_serialize(pairs));
  check_url(u, input);
  FUZZ_CHECK(quenmar::form_urlencoded_parse(u.query().value_or("")) == pairs, input);
  u.set_query(std::nullopt);
  check_url(u, input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto whole = Url::parse(input);
  if (whole) {
    check_url(*whole, input);
    check_setters(*whole, input.substr(0, 64), input);
  }
  auto fields = quenmar::fuzz::split_fields(input, 2);
  auto base = Url::parse(fields[0]);
  if (!base) return 0;
  auto joined = Url::parse(fields[1], &*base);
  if (joined) check_url(*joined, input);
  return 0;
}
