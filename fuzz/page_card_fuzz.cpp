// The page's presence card. Input: the configured origin on the first line
// (an empty line leaves it unset), then the card document. Two payloads are
// checked: the document as it stands (mostly refused as not base64url) and
// the document encoded, with the URL-safe symbols and no fill for inputs of
// even length, with the standard ones and "=" fill for odd lengths.
//
// Properties:
// - the result equals a second reading of the card rules, in their order:
//   the size and alphabet limits, JSON, version, party, join address,
//   start, texts and images;
// - an accepted card's texts are trimmed at the start and cut to 128
//   characters, its images empty, an asset key or an https address on a
//   site host without query of at most 256 bytes, its join address https
//   of at most 512 bytes;
// - the same payload always gives the same card or the same error;
// - a card written back as a document and encoded reads back equal, unless
//   a cut left white space at a text's end or the document outgrows the
//   limits;
// - set_page_card sends exactly that card, or logs the one warning with the
//   error and sends nothing.
#include <limits>
#include <nlohmann/json.hpp>

#include "discord.hpp"
#include "fake_app.hpp"
#include "fuzz_support.hpp"
#include "json_members.hpp"
#include "site_rules.hpp"
#include "text_rules.hpp"
#include "url.hpp"

namespace {

using nlohmann::json;
using quenmar::PresenceCard;
using quenmar::Result;
using quenmar::Url;
using quenmar::fuzz::int64_member;
using quenmar::fuzz::member;
using quenmar::testing::LogCapture;

constexpr std::string_view WARNING = "discord: ignoring presence card from the page: ";

std::optional<quenmar::Receiver<quenmar::PresenceMsg>> WORKER;

int sextet(char c) {
  static constexpr std::string_view URL_SAFE =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (c == '+') return 62;
  if (c == '/') return 63;
  const auto at = URL_SAFE.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string encode(std::string_view bytes, bool standard) {
  const std::string_view alphabet = standard
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k <= n; ++k) out += alphabet[(group >> (18 - 6 * k)) & 0x3F];
    if (standard) out.append(3 - n, '=');
  }
  return out;
}

// The payload's bytes up to the first "=", or the error of the size and
// alphabet limits.
Result<std::string> decode(std::string_view payload) {
  if (payload.size() > 2734) return quenmar::err("payload too large");
  payload = payload.substr(0, payload.find('='));
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : payload) {
    const int v = sextet(c);
    if (v < 0) return quenmar::err("payload is not base64url");
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) out += static_cast<char>(acc >> (bits -= 8));
  }
  if (out.size() > 2048) return quenmar::err("payload too large");
  return out;
}

std::string trimmed(const json& doc, const char* key, std::size_t max_chars) {
  const json* v = member(doc, key);
  if (!v || !v->is_string()) return {};
  auto cps = quenmar::fuzz::trimmed_code_points(v->get<std::string>());
  if (!cps) return {};
  if (cps->size() > max_chars) cps->resize(max_chars);
  return quenmar::fuzz::utf8_text(*cps);
}

bool asset_key(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

Result<std::string> image(const json& doc, const char* key) {
  std::string text = trimmed(doc, key, std::numeric_limits<std::size_t>::max());
  if (text.empty() || asset_key(text)) return text;
  auto url = Url::parse(text);
  if (!url) return quenmar::err(fmt::format("{}: not a url: {}", key, url.error()));
  if (url->scheme() != "https" || !quenmar::fuzz::is_site_page(url->host()))
    return quenmar::err(fmt::format("{}: image must be an asset key or an https url on the app origin", key));
  if (url->query() || text.size() > 256)
    return quenmar::err(fmt::format("{}: image url may not carry a query and must be <= 256 chars", key));
  return text;
}

Result<std::optional<std::string>> join_url(const json& doc) {
  const json* v = member(doc, "joinUrl");
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::optional<std::string>();
  const std::string text = v->get<std::string>();
  auto url = Url::parse(text);
  if (!url) return quenmar::err("joinUrl: " + url.error());
  if (url->scheme() != "https" || text.size() > 512)
    return quenmar::err("joinUrl: must be https and <= 512 chars");
  return std::optional<std::string>(text);
}

// The card rules applied to a document that is valid JSON.
Result<PresenceCard> expected_card(const json& doc) {
  const json* v = member(doc, "v");
  if (!v || !v->is_number_integer() || int64_member(doc, "v") != 1)
    return quenmar::err("unsupported card version (want 1)");
  PresenceCard card;
  const auto size = int64_member(doc, "partySize"), max = int64_member(doc, "partyMax");
  if (size && max && *max >= 1 && *max <= 64 && *size >= 0 && *size <= *max)
    card.party = std::pair{static_cast<std::uint32_t>(*size), static_cast<std::uint32_t>(*max)};
  auto join = join_url(doc);
  if (!join) return quenmar::err(join.error());
  card.join_url = *join;
  card.start = std::max<std::int64_t>(0, int64_member(doc, "start").value_or(0));
  card.details = trimmed(doc, "details", 128);
  card.state = trimmed(doc, "state", 128);
  auto large = image(doc, "largeImage");
  if (!large) return quenmar::err(large.error());
  card.large_image = *large;
  card.large_text = trimmed(doc, "largeText", 128);
  auto small = image(doc, "smallImage");
  if (!small) return quenmar::err(small.error());
  card.small_image = *small;
  card.small_text = trimmed(doc, "smallText", 128);
  return card;
}

bool same(const Result<PresenceCard>& a, const Result<PresenceCard>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? quenmar::card_eq(*a, *b) : a.error() == b.error();
}

bool text_within_limits(const std::string& text) {
  auto cps = quenmar::fuzz::utf8_code_points(text);
  if (!cps || cps->size() > 128) return false;
  if (cps->empty()) return true;
  return !quenmar::fuzz::white_space(cps->front()) &&
         (!quenmar::fuzz::white_space(cps->back()) || cps->size() == 128);
}

bool image_within_limits(const std::string& text) {
  if (text.empty() || asset_key(text)) return true;
  auto url = Url::parse(text);
  return url && url->scheme() == "https" && quenmar::fuzz::is_site_page(url->host()) && !url->query() &&
         text.size() <= 256;
}

void check_limits(const PresenceCard& card, std::string_view input) {
  for (const auto* text : {&card.details, &card.state, &card.large_text, &card.small_text})
    FUZZ_CHECK(text_within_limits(*text), input);
  FUZZ_CHECK(image_within_limits(card.large_image) && image_within_limits(card.small_image), input);
  if (card.join_url) {
    auto url = Url::parse(*card.join_url);
    FUZZ_CHECK(url && url->scheme() == "https" && card.join_url->size() <= 512, input);
  }
  FUZZ_CHECK(card.start >= 0, input);
  if (card.party)
    FUZZ_CHECK(card.party->second >= 1 && card.party->second <= 64 && card.party->first <= card.party->second,
               input);
}

bool ends_in_white_space(const std::string& text) {
  auto cps = quenmar::fuzz::utf8_code_points(text);
  return cps && !cps->empty() && quenmar::fuzz::white_space(cps->back());
}

void check_round_trip(const PresenceCard& card, std::string_view input) {
  for (const auto* text : {&card.details, &card.state, &card.large_text, &card.small_text})
    if (ends_in_white_space(*text)) return;
  json doc{{"v", 1},
           {"details", card.details},
           {"state", card.state},
           {"largeImage", card.large_image},
           {"largeText", card.large_text},
           {"smallImage", card.small_image},
           {"smallText", card.small_text}};
  if (card.join_url) doc["joinUrl"] = *card.join_url;
  if (card.start > 0) doc["start"] = card.start;
  if (card.party) {
    doc["partySize"] = card.party->first;
    doc["partyMax"] = card.party->second;
  }
  const std::string bytes = doc.dump();
  if (bytes.size() > 2048) return;
  auto back = quenmar::parse_page_card(encode(bytes, false));
  FUZZ_CHECK(back && quenmar::card_eq(*back, card), input);
}

void check_sent(const Result<PresenceCard>& result, std::string_view payload, std::string_view input) {
  LogCapture logs;
  quenmar::set_page_card(payload);
  auto records = logs.records();
  auto message = WORKER->try_recv();
  if (!result) {
    FUZZ_CHECK(records.size() == 1 && records[0].level == quenmar::log::Level::Warn &&
                   records[0].target == quenmar::log::DISCORD &&
                   records[0].message == std::string(WARNING) + result.error(),
               input);
    FUZZ_CHECK(!message.ok(), input);
    return;
  }
  FUZZ_CHECK(records.empty() && message.ok(), input);
  const auto* sent = std::get_if<quenmar::presence::PageCard>(&*message.value);
  FUZZ_CHECK(sent && quenmar::card_eq(sent->card, *result), input);
  FUZZ_CHECK(!WORKER->try_recv().ok(), input);
}

void check_payload(std::string_view payload, std::string_view input) {
  const auto result = quenmar::parse_page_card(payload);
  FUZZ_CHECK(same(result, quenmar::parse_page_card(payload)), input);
  auto bytes = decode(payload);
  if (!bytes) {
    FUZZ_CHECK(!result && result.error() == bytes.error(), input);
  } else if (json doc = json::parse(*bytes, nullptr, false); doc.is_discarded()) {
    FUZZ_CHECK(!result && result.error().starts_with("bad json: "), input);
  } else {
    FUZZ_CHECK(same(result, expected_card(doc)), input);
  }
  if (result) {
    check_limits(*result, input);
    check_round_trip(*result, input);
  }
  check_sent(result, payload, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  // The channel stands in for the presence worker, so that what the card
  // command sends can be read back; no worker thread runs.
  auto [tx, rx] = quenmar::channel<quenmar::PresenceMsg>();
  std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
  PRESENCE_CHANNEL.sender = std::move(tx);
  WORKER = std::move(rx);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  auto fields = quenmar::fuzz::split_fields(input, 2);
  quenmar::fuzz::set_origin(fields[0]);
  check_payload(fields[1], input);
  check_payload(encode(fields[1], size % 2 == 1), input);
  return 0;
}
