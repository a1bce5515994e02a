// The game window's navigation policy and opening addresses externally.
// Input: three fields, one per line: the configured origin (an empty line
// leaves it unset), the address of the game window's document, then the
// address of the navigation (the rest of the input).
//
// Properties:
// - a navigation proceeds only to about:blank, to blob: addresses whose
//   origin is the site's own document origin and to http and https pages of
//   the site; then a site page sends exactly its route card and opens
//   nothing; any other scheme gives one warning and nothing else;
// - an http or https address off the site is cancelled and handed, in its
//   serialised form, to the desktop; nothing else is ever handed over;
// - a command address is always cancelled and never runs, whatever the
//   document: the one warning is the only record and nothing else happens;
// - is_trusted_host agrees with the site rule, and the route card differs
//   from the default card only in its three fields, with their fixed words;
// - open_external hands over only what parses as http or https;
// - a frame's navigation proceeds exactly to http, https, about, blob and
//   data addresses, whatever the host, with no effect beyond one warning
//   when it is refused.
#include <string>

#include "app_checks.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "discord.hpp"
#include "fuzz_support.hpp"
#include "game.hpp"
#include "site_rules.hpp"

namespace {

using quenmar::PresenceCard;
using quenmar::PresenceMsg;
using quenmar::Url;
using quenmar::testing::FakeApp;
using quenmar::testing::LogCapture;

constexpr std::string_view UNTRUSTED = "ignoring bridge command navigation from untrusted document origin";

// The presence worker's end of the channel: the target stands in for the
// worker and reads what navigation sends it.
quenmar::Receiver<PresenceMsg>& presence_messages() {
  static auto pair = [] {
    auto made = quenmar::channel<PresenceMsg>();
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender = made.first;
    return made;
  }();
  return pair.second;
}

std::vector<PresenceMsg> drain_presence() {
  std::vector<PresenceMsg> out;
  while (true) {
    auto got = presence_messages().try_recv();
    if (!got.ok()) return out;
    out.push_back(std::move(*got.value));
  }
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s == w) return true;
  return false;
}

void check_route_card(const Url& address, std::string_view input) {
  const PresenceCard card = quenmar::route_card(address);
  PresenceCard expected = quenmar::default_card();
  FUZZ_CHECK(card.details == expected.details ||
                 one_of(card.details, {"In a competitive match", "Connecting to a server",
                                       "Hosting a co-op game", "Finding a server"}),
             input);
  const bool lumbra = card.small_image == "lumbra";
  FUZZ_CHECK(lumbra == (card.small_text == "Lumbrana"), input);
  FUZZ_CHECK(!lumbra || quenmar::is_play_path(address.path()), input);
  expected.details = card.details;
  expected.small_image = card.small_image;
  expected.small_text = card.small_text;
  FUZZ_CHECK(quenmar::card_eq(card, expected), input);
}

void check_command(FakeApp& app, LogCapture& logs, bool proceeds, std::string_view input) {
  FUZZ_CHECK(!proceeds, input);
  auto records = logs.records();
  FUZZ_CHECK(records.size() == 1 && records[0].message == UNTRUSTED, input);
  FUZZ_CHECK(app.fake_window("game")->calls.empty() && quenmar::fuzz::app_untouched(app), input);
  FUZZ_CHECK(drain_presence().empty(), input);
}

bool is_inert_main_frame_document(const Url& address) {
  if (address.scheme() == "about") return address.path() == "blank";
  if (address.scheme() != "blob") return false;
  auto origin = Url::parse(address.origin());
  return origin && quenmar::fuzz::is_site_document(*origin);
}

void check_navigation(FakeApp& app, LogCapture& logs, const Url& address, std::string_view input) {
  const bool proceeds = quenmar::on_game_navigation(app, address);
  const std::string scheme = address.scheme();
  if (scheme == quenmar::COMMAND_SCHEME) return check_command(app, logs, proceeds, input);
  const bool web = scheme == "http" || scheme == "https";
  const bool site = web && quenmar::fuzz::is_site_page(address.host());
  if (web) FUZZ_CHECK(quenmar::is_trusted_host(address.host()).value_or(false) == site, input);
  const bool inert = is_inert_main_frame_document(address);
  FUZZ_CHECK(proceeds == (inert || site), input);
  if (!web && !inert) FUZZ_CHECK(logs.records().size() == 1, input);
  auto sent = drain_presence();
  if (site) {
    FUZZ_CHECK(app.opened.empty() && sent.size() == 1, input);
    auto* route = std::get_if<quenmar::presence::RouteCard>(&sent[0]);
    FUZZ_CHECK(route && quenmar::card_eq(route->card, quenmar::route_card(address)), input);
    check_route_card(address, input);
    return;
  }
  FUZZ_CHECK(sent.empty(), input);
  if (web && !site)
    FUZZ_CHECK(app.opened.size() == 1 && app.opened[0] == address.href(), input);
  else
    FUZZ_CHECK(app.opened.empty(), input);
}

void check_open_external(std::string_view text, std::string_view input) {
  FakeApp app;
  quenmar::open_external(app, text);
  auto url = Url::parse(text);
  const bool web = url && (url->scheme() == "http" || url->scheme() == "https");
  if (web)
    FUZZ_CHECK(app.opened.size() == 1 && app.opened[0] == url->href(), input);
  else
    FUZZ_CHECK(app.opened.empty(), input);
}

void check_frame_navigation(const Url& address, std::string_view input) {
  FakeApp app;
  app.add_window("game", "https://quenmar.net/");
  app.add_window("boot");
  LogCapture logs;
  drain_presence();
  const bool proceeds = quenmar::on_game_frame_navigation(address);
  const std::string scheme = address.scheme();
  const bool loads =
      scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data";
  FUZZ_CHECK(proceeds == loads, input);
  FUZZ_CHECK(logs.records().size() == (loads ? 0u : 1u), input);
  FUZZ_CHECK(app.fake_window("game")->calls.empty() && quenmar::fuzz::app_untouched(app), input);
  FUZZ_CHECK(drain_presence().empty(), input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  quenmar::fuzz::isolate();
  ::unsetenv("MAVO_NO_AUTO_FULLSCREEN");
  // The fullscreen debounce would start a sleeping thread per navigation.
  quenmar::thread_hooks().spawn = [](std::function<void()>) {};
  quenmar::thread_hooks().sleep = [](std::chrono::nanoseconds) {};
  presence_messages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto fields = quenmar::fuzz::split_fields(input, 3);
  quenmar::fuzz::set_origin(fields[0]);
  check_open_external(fields[2], input);
  auto address = Url::parse(fields[2]);
  if (!address) return 0;

  FakeApp app;
  app.add_window("game", std::string(fields[1]));
  app.add_window("boot");
  LogCapture logs;
  drain_presence();
  check_navigation(app, logs, *address, input);
  check_frame_navigation(*address, input);
  return 0;
}
