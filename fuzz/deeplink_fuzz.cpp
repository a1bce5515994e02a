// Deep-link texts: parse_link and parse_address. Input: one candidate text.
//
// Properties of every accepted link:
// - the server is "host:port" with a host of 1 to 253 bytes of letters,
//   digits, "." and "-", not starting or ending with "." or "-", without
//   "..", and a port of 1 to 65535 written without sign or leading zeros;
// - the mod, when present, is one of the two built-in words;
// - the server is a fixed point: it parses again to itself, bare and as
//   each accepted link form;
// - the text began with one of the two schemes;
// - the game page address built from it stays on the site's origin and
//   carries the server and mod as its query pairs.
#include <string>

#include "config.hpp"
#include "deeplink.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"

namespace {

using quenmar::DeepLink;

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!host_byte(c)) return false;
  if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-') return false;
  return host.find("..") == std::string_view::npos;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

void check_server(const DeepLink& link, std::string_view input) {
  const std::string& server = link.server;
  auto colon = server.rfind(':');
  FUZZ_CHECK(colon != std::string::npos, input);
  FUZZ_CHECK(valid_host(std::string_view(server).substr(0, colon)), input);
  FUZZ_CHECK(valid_port(std::string_view(server).substr(colon + 1)), input);
  auto bare = quenmar::parse_address(server);
  FUZZ_CHECK(bare && bare->server == server && !bare->mod, input);
  for (const char* form : {"mavo://", "QUENMAR://connect/", "mavo://connect?ip="}) {
    auto again = quenmar::parse_link(form + server);
    FUZZ_CHECK(again && again->server == server && !again->mod, input);
  }
}

void check_mod(const DeepLink& link, std::string_view input) {
  if (!link.mod) return;
  FUZZ_CHECK(*link.mod == quenmar::MOD_FERRO || *link.mod == quenmar::MOD_LUMBRA, input);
}

void check_play_url(const DeepLink& link, std::string_view input) {
  const quenmar::Url site = quenmar::origin_url();
  const quenmar::Url play = quenmar::play_url(link);
  FUZZ_CHECK(play.origin() == site.origin() && play.host() == site.host(), input);
  FUZZ_CHECK(play.path() == "/play", input);
  quenmar::QueryPairs expected{{"connect", link.server}};
  if (link.mod) expected.emplace_back("mod", std::string(*link.mod));
  FUZZ_CHECK(quenmar::form_urlencoded_parse(play.query().value_or("")) == expected, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  ::unsetenv("MAVO_ORIGIN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);

  if (auto address = quenmar::parse_address(input)) {
    check_server(*address, input);
    FUZZ_CHECK(!address->mod, input);
  }
  auto link = quenmar::parse_link(input);
  if (!link) return 0;
  check_server(*link, input);
  check_mod(*link, input);
  const std::string lower = quenmar::ascii_lower(quenmar::trim_ws(input));
  FUZZ_CHECK(lower.starts_with("mavo://") || lower.starts_with("quenmar://"), input);
  check_play_url(*link, input);
  (void)quenmar::display(*link);
  return 0;
}
