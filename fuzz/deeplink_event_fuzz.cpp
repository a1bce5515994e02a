// The deep-link service's new-link event. Input: one byte of set-up (bit 0:
// the game window was launched, bit 1: it exists), then the event payload.
//
// Properties:
// - a payload that is not a JSON array of texts that are all absolute URLs
//   routes nothing, leaves the windows alone and writes no record;
// - otherwise exactly the first element that is a deep link is routed:
//   kept pending before the launch or without a game window, else the game
//   window navigates to its game page address on the site's origin;
// - nothing else is ever routed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "deeplink.hpp"
#include "fake_app.hpp"
#include "fuzz_support.hpp"

namespace {

using quenmar::DeepLink;
using quenmar::Url;
using quenmar::testing::FakeApp;
using quenmar::testing::LogCapture;

// The payload's URLs in their serialised form, or nothing when the payload
// is not a list of absolute URLs.
std::optional<std::vector<std::string>> urls_of(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : doc) {
    if (!item.is_string()) return std::nullopt;
    auto url = Url::parse(item.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(url->href());
  }
  return urls;
}

std::optional<DeepLink> first_link(const std::vector<std::string>& urls) {
  for (const auto& u : urls)
    if (auto link = quenmar::parse_link(u)) return link;
  return std::nullopt;
}

void check_untouched(FakeApp& app, LogCapture& logs, std::string_view input) {
  FUZZ_CHECK(!app.state().pending_link.has_value(), input);
  if (auto game = app.fake_window("game")) FUZZ_CHECK(game->calls.empty(), input);
  FUZZ_CHECK(logs.records().empty(), input);
}

void check_routed(FakeApp& app, const DeepLink& link, std::string_view input) {
  auto game = app.fake_window("game");
  if (!app.state().launched.load() || !game) {
    FUZZ_CHECK(app.state().pending_link == link, input);
    if (game) FUZZ_CHECK(game->calls.empty(), input);
    return;
  }
  FUZZ_CHECK(!app.state().pending_link.has_value(), input);
  const Url expected = quenmar::play_url(link);
  FUZZ_CHECK(expected.host() == quenmar::origin_url().host(), input);
  FUZZ_CHECK(!game->calls.empty() && game->calls.front() == "navigate " + expected.href(), input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  ::unsetenv("MAVO_ORIGIN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  const std::string payload(input.substr(1));
  FakeApp app;
  app.state().launched = (data[0] & 1) != 0;
  if (data[0] & 2) app.add_window("game", "https://quenmar.net/");
  LogCapture logs;

  quenmar::on_deep_link_event(app, payload);

  auto urls = urls_of(payload);
  auto link = urls ? first_link(*urls) : std::nullopt;
  if (!link) {
    FUZZ_CHECK(!app.state().pending_link.has_value(), input);
    if (auto game = app.fake_window("game")) FUZZ_CHECK(game->calls.empty(), input);
    if (!urls) check_untouched(app, logs, input);
    return 0;
  }
  check_routed(app, *link, input);
  return 0;
}
