// Presence cards: the default card, card equality, and the page's cards,
// which arrive as base64url JSON from an untrusted page and are checked
// rule by rule before the worker sees them.
#include "discord.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "json_read.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

using nlohmann::json;

namespace {

// Spares the decoder oversized input. 2734 characters can still decode to 2050 bytes, so the
// decoded size has a check of its own.
constexpr std::size_t MAX_PAYLOAD_BYTES = 2734;
constexpr std::size_t MAX_DECODED_BYTES = 2048;
constexpr std::size_t MAX_TEXT_CHARS = 128;
constexpr std::size_t MAX_ASSET_KEY_BYTES = 32;
constexpr std::size_t MAX_IMAGE_URL_BYTES = 256;
constexpr std::size_t MAX_JOIN_URL_BYTES = 512;
constexpr std::int64_t MAX_PARTY = 64;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// Both alphabets are accepted, the "=" fill is optional and ends the input,
// and bits that do not complete a byte are dropped, so that any encoder the
// page may use is understood.
Result<std::string> decode_payload(std::string_view payload) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : payload) {
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) return err("payload is not base64url");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    // Just the bits not yet written are kept, so acc stays small for any input length. For "ey"
    // the values 30 and 50 make 1970 in 12 bits: the top 8 are byte 123, "{", and the low 4 leave
    // 2 for the next character.
    acc &= (1u << bits) - 1;
  }
  return out;
}

// A signed 64-bit integer member; anything else counts as missing.
std::optional<std::int64_t> int64_member(const json& object, std::string_view key) {
  const json* v = json_member(object, key);
  return v ? json_int64(*v) : std::nullopt;
}

// A missing member and one that is not a string both become an empty text, so neither makes the
// card fail.
std::string trimmed_string(const json& object, std::string_view key) {
  const json* v = json_member(object, key);
  if (!v || !v->is_string()) return {};
  return std::string(trim_ws(v->get_ref<const std::string&>()));
}

bool is_asset_key(std::string_view s) {
  if (s.empty() || s.size() > MAX_ASSET_KEY_BYTES) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_party(const json& doc) {
  auto size = int64_member(doc, "partySize");
  auto max = int64_member(doc, "partyMax");
  // Both numbers are needed. A size of 0 is valid, but 5 of 4 or a maximum of 65 drops the party
  // and leaves the rest of the card usable. The limits also keep the casts to unsigned free of
  // loss.
  if (!size || !max || *max < 1 || *max > MAX_PARTY || *size < 0 || *size > *max) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*size), static_cast<std::uint32_t>(*max)};
}

// The address is kept as the page wrote it: Discord shows the button with
// the page's own text, so nothing is normalised.
Result<std::optional<std::string>> read_join_url(const json& doc) {
  const json* v = json_member(doc, "joinUrl");
  // Having no address is a normal result, the empty optional. One that is present but breaks a
  // rule is an error, and parse_page_card then refuses the whole card.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::optional<std::string>();
  const std::string& text = v->get_ref<const std::string&>();
  auto url = Url::parse(text);
  if (!url) return err("joinUrl: " + url.error());
  if (url->scheme() != "https" || text.size() > MAX_JOIN_URL_BYTES)
    return err("joinUrl: must be https and <= 512 chars");
  return std::optional<std::string>(text);
}

// A start that is missing, not an integer, zero or negative becomes 0.
std::int64_t read_start(const json& doc) {
  auto start = int64_member(doc, "start");
  return start && *start > 0 ? *start : 0;
}

// json::parse throws on malformed text; the exception becomes an error value here, which the
// callers handle like their other failures.
Result<json> parse_document(const std::string& bytes) {
  try {
    return json::parse(bytes);
  } catch (const json::exception& e) {
    return err(fmt::format("bad json: {}", e.what()));
  }
}

bool is_version_one(const json& doc) {
  const json* v = json_member(doc, "v");
  // The type is checked as well as the value, so 1.0 and the string "1" are both refused.
  return v && v->is_number_integer() && *v == 1;
}

}  // namespace

// Compares field by field. A field added to PresenceCard must be added here too, or cards that
// differ in it alone count as equal.
bool card_eq(const PresenceCard& a, const PresenceCard& b) {
  return a.details == b.details && a.state == b.state && a.large_image == b.large_image &&
         a.large_text == b.large_text && a.small_image == b.small_image && a.small_text == b.small_text &&
         a.join_url == b.join_url && a.start == b.start && a.party == b.party;
}

PresenceCard default_card() {
  PresenceCard card;
  card.details = "In the main menu";
  card.large_image = "icon";
  card.small_image = "fv";
  card.small_text = "Ferrovale";
  return card;
}

std::string card_text(const json& object, std::string_view key) {
  std::string text = trimmed_string(object, key);
  std::size_t i = 0;
  // The limit counts code points, not bytes, and i stops between two of them, so the cut does not
  // split a multi-byte character.
  for (std::size_t chars = 0; i < text.size() && chars < MAX_TEXT_CHARS; ++chars) next_code_point(text, i);
  text.resize(i);
  return text;
}

Result<std::string> card_image(const json& object, std::string_view key) {
  std::string text = trimmed_string(object, key);
  // An empty text means no image, and an asset key passes as it stands; anything else has to be an
  // address.
  if (text.empty() || is_asset_key(text)) return text;
  auto url = Url::parse(text);
  if (!url) return err(fmt::format("{}: not a url: {}", key, url.error()));
  auto host = url->host();
  // is_trusted_host returns an optional, so it is compared with a true value. Testing the optional
  // by itself would accept a host that was answered with false. A missing host is refused as well.
  if (url->scheme() != "https" || is_trusted_host(host) != std::optional<bool>(true))
    return err(fmt::format("{}: image must be an asset key or an https url on the app origin", key));
  if (url->query() || text.size() > MAX_IMAGE_URL_BYTES)
    return err(fmt::format("{}: image url may not carry a query and must be <= 256 chars", key));
  return text;
}

// The size is checked before decoding and again before parsing, then the version, then the
// members. A bad join address or image refuses the card, while a bad party or start is replaced by
// an empty value or 0 and long text is shortened.
Result<PresenceCard> parse_page_card(std::string_view payload) {
  if (payload.size() > MAX_PAYLOAD_BYTES) return err("payload too large");
  auto bytes = decode_payload(payload);
  if (!bytes) return err(bytes.error());
  if (bytes->size() > MAX_DECODED_BYTES) return err("payload too large");
  auto doc = parse_document(*bytes);
  if (!doc) return err(doc.error());
  if (!is_version_one(*doc)) return err("unsupported card version (want 1)");

  PresenceCard card;
  card.party = read_party(*doc);
  auto join = read_join_url(*doc);
  if (!join) return err(join.error());
  card.join_url = std::move(*join);
  card.start = read_start(*doc);
  card.details = card_text(*doc, "details");
  card.state = card_text(*doc, "state");
  auto large = card_image(*doc, "largeImage");
  if (!large) return err(large.error());
  card.large_image = std::move(*large);
  card.large_text = card_text(*doc, "largeText");
  auto small = card_image(*doc, "smallImage");
  if (!small) return err(small.error());
  card.small_image = std::move(*small);
  card.small_text = card_text(*doc, "smallText");
  return card;
}

void set_page_card(std::string_view payload) {
  auto card = parse_page_card(payload);
  // A refused card ends with a warning and no message, so it does not replace a card sent earlier.
  if (!card) {
    log::warn(log::DISCORD, "discord: ignoring presence card from the page: {}", card.error());
    return;
  }
  send_presence(presence::PageCard{std::move(*card)});
}

}  // namespace quenmar
