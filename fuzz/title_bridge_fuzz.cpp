// The title bridge. Input: three fields, one per line: the configured
// origin (an empty line leaves it unset), the address of the game window's
// document, then the new title (the rest of the input).
//
// Properties:
// - a title that does not begin with the marker costs no query of the
//   committed document, writes no record and has no effect;
// - a command is never run for a document that is not the site's own: an
//   http or https page with the origin's scheme and port whose host is the
//   origin's host, or, when the origin is the product's apex or www host,
//   exactly one of those two (never another sub-domain); then the one
//   warning is the only record and nothing else happens;
// - is_bridge_host agrees with that rule for the document's host, and
//   is_bridge_document for the whole document.
#include <string>

#include "app_checks.hpp"
#include "fuzz_support.hpp"
#include "game.hpp"
#include "site_rules.hpp"

namespace {

using quenmar::Url;
using quenmar::testing::FakeApp;
using quenmar::testing::LogCapture;

constexpr std::string_view UNTRUSTED = "ignoring title bridge command from untrusted document origin";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  // Commands that get through may touch files and start threads; the
  // short-lived threads of the game window never start here.
  quenmar::fuzz::isolate();
  quenmar::thread_hooks().spawn = [](std::function<void()>) {};
  quenmar::thread_hooks().sleep = [](std::chrono::nanoseconds) {};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto fields = quenmar::fuzz::split_fields(input, 3);
  quenmar::fuzz::set_origin(fields[0]);
  const std::string title(fields[2]);

  FakeApp app;
  auto game = app.add_window("game", std::string(fields[1]));
  app.add_window("boot");
  LogCapture logs;
  quenmar::TitleBridge bridge;
  quenmar::on_title_changed(*game, bridge, title);

  if (!title.starts_with(quenmar::TITLE_MARKER)) {
    FUZZ_CHECK(game->calls.empty() && logs.records().empty() && quenmar::fuzz::app_untouched(app), input);
    return 0;
  }
  FUZZ_CHECK(!game->calls.empty() && game->calls.front() == "committed_document", input);
  auto document = Url::parse(fields[1]);
  const auto host = document ? document->host() : std::nullopt;
  const bool allowed = document && quenmar::fuzz::is_site_document(*document);
  if (host) FUZZ_CHECK(quenmar::is_bridge_host(*host) == quenmar::fuzz::may_command(host), input);
  FUZZ_CHECK(quenmar::is_bridge_document(std::string(fields[1])) == allowed, input);
  if (allowed) {
    FUZZ_CHECK(!logs.has(UNTRUSTED), input);
    return 0;
  }
  auto records = logs.records();
  FUZZ_CHECK(records.size() == 1 && records[0].message == UNTRUSTED, input);
  FUZZ_CHECK(game->calls.size() == 1 && quenmar::fuzz::app_untouched(app), input);
  return 0;
}
