/*
 * Checks how a card sent by the page, a base64url text holding a JSON document, becomes a
 * PresenceCard or an error message. A large table pairs payloads with the expected card or error
 * and is run through parse_page_card with no configured origin. Separate tests cover the second
 * base64 alphabet, a configured origin, and set_page_card, which puts the parsed card on the
 * global presence channel or logs a warning. The last test fixes the contents of the default card
 * and makes sure that card_eq notices a change in any field.
 */
#include "discord.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "scoped_env.hpp"

using quenmar::testing::ScopedEnv;

using namespace quenmar;
using nlohmann::json;

namespace {

// Collects bits in acc and gives out a character for every six, without = at the end. For "H"
// (0x48) the first six bits are 18, an S; the remaining 00 is filled up to 0, an A, which gives
// "SA".
std::string b64url(std::string_view bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Taken as unsigned char so that bytes from 0x80 up, as in é, do not bring sign bits into acc.
  // Old bits shifted out at the top of acc do no harm, as fewer than six are still waiting when a
  // byte is added.
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(ALPHABET[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can be left over; they move to the top of the last character and zeros fill
  // the rest.
  if (bits > 0) out.push_back(ALPHABET[(acc << (6 - bits)) & 63]);
  return out;
}

std::string enc(const std::string& json_text) {
  return b64url(json_text);
}

PresenceCard empty_card() {
  return PresenceCard{};
}

// Starts from an empty card, so a case names just the fields it expects to be set and thereby
// checks that the others stay empty.
PresenceCard card_with(const std::function<void(PresenceCard&)>& edit) {
  PresenceCard c;
  edit(c);
  return c;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The value goes through the JSON writer, which escapes it where needed. The key selects which of
// the two image fields is tested.
std::string image_doc(const std::string& key, const std::string& value) {
  return json{{"v", 1}, {key, value}}.dump();
}

// An https address on the built-in origin's host of exactly n bytes.
std::string origin_image(std::size_t n) {
  // Head and tail take 20 and 4 bytes, so n must be at least 24 or the subtraction below wraps
  // around. For n = 256 the middle is 232 letters.
  std::string head = "https://quenmar.net/";
  std::string tail = ".png";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

struct Case {
  std::string name;
  std::string payload;
  std::string error;             // empty: the card below is the result
  bool error_is_prefix = false;  // the rest is the JSON reader's or the URL parser's own text
  PresenceCard card;

  // Written out so that the last two arguments can be left off: an error case needs no card, and
  // an exact error needs no flag.
  Case(std::string name, std::string payload, std::string error, bool error_is_prefix = false,
       PresenceCard card = {})
      : name(std::move(name)),
        payload(std::move(payload)),
        error(std::move(error)),
        error_is_prefix(error_is_prefix),
        card(std::move(card)) {}
};

std::vector<Case> card_cases() {
  const std::string minimal = enc(R"({"v":1})");
  const std::string details = enc(R"({"v":1,"details":"Hi"})");
  // The size cases stand on both sides of two limits. 2048 decoded bytes need 2731 characters,
  // which pass on to the JSON reader; 2732 characters decode to 2049 bytes and are refused. Text
  // of 2735 characters is refused unread, even when it is not base64url, while 2734 characters are
  // accepted if an early = leaves little to decode.
  std::vector<Case> cases = {
      {"only v gives an empty card", minimal, "", false, empty_card()},
      {"2734 bytes are decoded when an = ends the payload early",
       details + "=" + std::string(2734 - details.size() - 1, 'x'), "", false,
       card_with([](PresenceCard& c) { c.details = "Hi"; })},
      {"2735 bytes are too large before decoding",
       details + "=" + std::string(2735 - details.size() - 1, 'x'), "payload too large"},
      {"2735 bytes are too large even when not base64url", std::string(2735, '!'), "payload too large"},
      {"anything after = is ignored", details + "=!!%%\xff abc", "", false,
       card_with([](PresenceCard& c) { c.details = "Hi"; })},
      {"= fill is optional", enc(R"({"v":1,"details":"H"})") + "==", "", false,
       card_with([](PresenceCard& c) { c.details = "H"; })},
      {"a byte outside the alphabet before =", minimal.substr(0, 4) + "." + minimal.substr(4),
       "payload is not base64url"},
      {"2048 decoded bytes go on to the JSON reader", std::string(2731, 'A'), "bad json: ", true},
      {"2049 decoded bytes are too large", std::string(2732, 'A'), "payload too large"},
      {"2050 decoded bytes are too large", std::string(2734, 'A'), "payload too large"},
      {"the empty payload is bad json", "", "bad json: ", true},
      {"trailing text after the document is bad json", enc(R"({"v":1} x)"), "bad json: ", true},
      {"an array has no version", enc("[1]"), "unsupported card version (want 1)"},
      {"v missing", enc(R"({"details":"x"})"), "unsupported card version (want 1)"},
      {"v as 1.0", enc(R"({"v":1.0})"), "unsupported card version (want 1)"},
      {"v as 1e0", enc(R"({"v":1e0})"), "unsupported card version (want 1)"},
      {"v as a string", enc(R"({"v":"1"})"), "unsupported card version (want 1)"},
      {"v as 2", enc(R"({"v":2})"), "unsupported card version (want 1)"},
      {"party 0 of 1", enc(R"({"v":1,"partySize":0,"partyMax":1})"), "", false,
       card_with([](PresenceCard& c) {
         // A size of 0 is valid as long as the maximum is from 1 to 64 and not below the size.
         // Outside these bounds the party is dropped without an error, and the rest of the card is
         // kept.
         c.party = std::pair{0u, 1u};
       })},
      {"party 64 of 64", enc(R"({"v":1,"partySize":64,"partyMax":64})"), "", false,
       card_with([](PresenceCard& c) {
         // The upper end of the range; a maximum of 65 is dropped in a case below.
         c.party = std::pair{64u, 64u};
       })},
      {"party larger than its maximum is dropped", enc(R"({"v":1,"partySize":3,"partyMax":2})"), "", false,
       empty_card()},
      {"party maximum 0 is dropped", enc(R"({"v":1,"partySize":0,"partyMax":0})"), "", false, empty_card()},
      {"party maximum 65 is dropped", enc(R"({"v":1,"partySize":1,"partyMax":65})"), "", false, empty_card()},
      {"negative party size is dropped", enc(R"({"v":1,"partySize":-1,"partyMax":4})"), "", false,
       empty_card()},
      {"party size 2.0 is missing", enc(R"({"v":1,"partySize":2.0,"partyMax":4})"), "", false, empty_card()},
      {"party without maximum is dropped", enc(R"({"v":1,"partySize":2})"), "", false, empty_card()},
      {"party beyond 64-bit is missing", enc(R"({"v":1,"partySize":1,"partyMax":18446744073709551617})"), "",
       false, empty_card()},
      {"start taken when positive", enc(R"({"v":1,"start":1700000000})"), "", false,
       card_with([](PresenceCard& c) { c.start = 1700000000; })},
      {"start at the largest signed value", enc(R"({"v":1,"start":9223372036854775807})"), "", false,
       card_with([](PresenceCard& c) { c.start = 9223372036854775807; })},
      {"start past the signed range gives 0", enc(R"({"v":1,"start":9223372036854775808})"), "", false,
       empty_card()},
      {"start -5 gives 0", enc(R"({"v":1,"start":-5})"), "", false, empty_card()},
      {"start 1.5 gives 0", enc(R"({"v":1,"start":1.5})"), "", false, empty_card()},
      {"start as a string gives 0", enc(R"({"v":1,"start":"10"})"), "", false, empty_card()},
      {"texts are trimmed of Unicode white space",
       enc(json{{"v", 1}, {"state", "\u3000 In a lobby\t\n"}, {"largeText", "\u00a0big"}}.dump()), "", false,
       card_with([](PresenceCard& c) {
         // Trimming covers the ideographic space U+3000 and the no-break space U+00A0 besides the
         // ASCII ones. It happens before the cut to 128 characters, which is why a text cut right
         // behind a space keeps that space.
         c.state = "In a lobby";
         c.large_text = "big";
       })},
      {"details of 200 characters keep 128", enc(json{{"v", 1}, {"details", std::string(200, 'd')}}.dump()),
       "", false, card_with([](PresenceCard& c) { c.details = std::string(128, 'd'); })},
      {"128 two-byte characters stay whole", enc(json{{"v", 1}, {"smallText", repeat("é", 128)}}.dump()), "",
       false, card_with([](PresenceCard& c) { c.small_text = repeat("é", 128); })},
      {"the cut counts characters, not bytes", enc(json{{"v", 1}, {"details", repeat("é", 130)}}.dump()), "",
       false, card_with([](PresenceCard& c) { c.details = repeat("é", 128); })},
      {"the cut text may end in a space",
       enc(json{{"v", 1}, {"details", std::string(127, 'a') + " bc"}}.dump()), "", false,
       card_with([](PresenceCard& c) { c.details = std::string(127, 'a') + " "; })},
      {"mistyped texts are empty", enc(R"({"v":1,"details":5,"state":null,"joinUrl":7,"largeImage":[]})"), "",
       false, empty_card()},
      {"asset keys", enc(R"({"v":1,"largeImage":"icon","smallImage":" lumbra_2-x "})"), "", false,
       card_with([](PresenceCard& c) {
         // Spaces around an image value are removed before it is judged. What does not fit an
         // asset key, such as "Icon" with its capital or a name of 33 letters, is then read as an
         // address, so its error speaks of a url.
         c.large_image = "icon";
         c.small_image = "lumbra_2-x";
       })},
      {"a capital letter makes an asset key an address", enc(image_doc("largeImage", "Icon")),
       "largeImage: not a url: ", true},
      {"33 letters are no asset key", enc(image_doc("largeImage", std::string(33, 'a'))),
       "largeImage: not a url: ", true},
      {"an https image on the origin's host",
       enc(image_doc("largeImage", "https://quenmar.net/img/a.png#top")), "", false,
       card_with([](PresenceCard& c) { c.large_image = "https://quenmar.net/img/a.png#top"; })},
      {"an https image on a sub-domain, kept as written",
       enc(image_doc("smallImage", " https://CDN.quenmar.net/a.png ")), "", false,
       card_with([](PresenceCard& c) { c.small_image = "https://CDN.quenmar.net/a.png"; })},
      {"an image of 256 bytes", enc(image_doc("largeImage", origin_image(256))), "", false,
       card_with([](PresenceCard& c) { c.large_image = origin_image(256); })},
      {"an image of 257 bytes", enc(image_doc("largeImage", origin_image(257))),
       "largeImage: image url may not carry a query and must be <= 256 chars"},
      {"an image with a query", enc(image_doc("largeImage", "https://quenmar.net/a.png?w=2")),
       "largeImage: image url may not carry a query and must be <= 256 chars"},
      {"an image with a bare question mark", enc(image_doc("smallImage", "https://quenmar.net/a.png?")),
       "smallImage: image url may not carry a query and must be <= 256 chars"},
      {"an image on another host", enc(image_doc("largeImage", "https://example.com/a.png")),
       "largeImage: image must be an asset key or an https url on the app origin"},
      {"an image that merely ends with the apex host",
       enc(image_doc("largeImage", "https://evilquenmar.net/a.png")),
       "largeImage: image must be an asset key or an https url on the app origin"},
      {"an http image on the origin's host", enc(image_doc("largeImage", "http://quenmar.net/a.png")),
       "largeImage: image must be an asset key or an https url on the app origin"},
      {"an empty join address is absent", enc(R"({"v":1,"joinUrl":""})"), "", false, empty_card()},
      {"a join address on any host, kept with its spaces",
       enc(R"({"v":1,"joinUrl":" https://example.com/join?s=1 "})"), "", false,
       card_with([](PresenceCard& c) { c.join_url = " https://example.com/join?s=1 "; })},
      {"a join address of 512 bytes",
       enc(json{{"v", 1}, {"joinUrl", "https://example.com/" + std::string(492, 'j')}}.dump()), "", false,
       card_with([](PresenceCard& c) { c.join_url = "https://example.com/" + std::string(492, 'j'); })},
      {"a join address of 513 bytes",
       enc(json{{"v", 1}, {"joinUrl", "https://example.com/" + std::string(493, 'j')}}.dump()),
       "joinUrl: must be https and <= 512 chars"},
      {"an http join address", enc(R"({"v":1,"joinUrl":"http://example.com/j"})"),
       "joinUrl: must be https and <= 512 chars"},
      {"a join address that is not a url", enc(R"({"v":1,"joinUrl":"join me"})"), "joinUrl: ", true},
      {"both images bad: largeImage is named",
       enc(R"({"v":1,"largeImage":"http://quenmar.net/a","smallImage":"Bad"})"),
       "largeImage: image must be an asset key or an https url on the app origin"},
      {"a bad small image alone", enc(R"({"v":1,"smallImage":"https://quenmar.net/?q"})"),
       "smallImage: image url may not carry a query and must be <= 256 chars"},
      {"the version is reported before a bad join address", enc(R"({"v":2,"joinUrl":"http://x"})"),
       "unsupported card version (want 1)"},
      {"a bad join address is reported before a bad image",
       enc(R"({"v":1,"joinUrl":"http://x","largeImage":"X"})"), "joinUrl: must be https and <= 512 chars"},
  };
  // The last cases fix the order of the checks: version, then joinUrl, then largeImage, then
  // smallImage. The first failure is the one reported.
  return cases;
}

}  // namespace

TEST(PageCard, Rules) {
  // The image cases expect the host quenmar.net, so a MAVO_ORIGIN set in the environment of the
  // test run must not apply here.
  ScopedEnv origin("MAVO_ORIGIN", nullptr);
  for (const auto& c : card_cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse_page_card(c.payload);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it are not run; a failed EXPECT
      // lets the table go on.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(card_eq(*got, c.card));
    } else {
      ASSERT_FALSE(got.ok());
      if (c.error_is_prefix) {
        // The text after the prefix comes from a parser and may change with it, so its wording is
        // left open and the size check just demands that there is some.
        EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        EXPECT_GT(got.error().size(), c.error.size()) << "the reader's own text is missing";
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(PageCard, StandardAlphabetDecodesLikeTheUrlSafeOne) {
  // These characters encode with both symbols that differ between the alphabets.
  std::string url_safe = enc(R"({"v":1,"details":">?>?>?"})");
  ASSERT_NE(url_safe.find('-'), std::string::npos);
  ASSERT_NE(url_safe.find('_'), std::string::npos);
  std::string standard = url_safe;
  // Swaps the two symbols for their counterparts in standard base64; the other 62 are the same in
  // both alphabets.
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  auto a = parse_page_card(url_safe);
  auto b = parse_page_card(standard);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->details, ">?>?>?");
  EXPECT_TRUE(card_eq(*a, *b));
}

TEST(PageCard, ImageHostsFollowAConfiguredOrigin) {
  // A configured origin replaces the built-in one and is not added to it: the image on
  // quenmar.net, accepted in the table above, is now refused.
  ScopedEnv origin("MAVO_ORIGIN", "https://staging.example.org");
  EXPECT_TRUE(parse_page_card(enc(image_doc("largeImage", "https://staging.example.org/a.png"))).ok());
  auto apex = parse_page_card(enc(image_doc("largeImage", "https://quenmar.net/a.png")));
  ASSERT_FALSE(apex.ok());
  EXPECT_EQ(apex.error(), "largeImage: image must be an asset key or an https url on the app origin");
}

TEST(PageCard, SetSendsTheCardOrWarnsAndSendsNothing) {
  auto [tx, rx] = channel<PresenceMsg>();
  {
    // The inner block releases the lock before set_page_card is called, since one thread must not
    // lock a std::mutex twice. Tests that install a sender share this global channel.
    std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
    PRESENCE_CHANNEL.sender = tx;
  }
  quenmar::testing::LogCapture logs;

  set_page_card(enc(R"({"v":1,"details":"In a match","partySize":2,"partyMax":4})"));
  // The card was sent from this same thread, so it is already waiting and no time-out is needed.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  // Gives null when the message holds another alternative, hence the assert before page is used.
  auto* page = std::get_if<presence::PageCard>(&*got.value);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->card.details, "In a match");
  EXPECT_EQ(page->card.party, (std::pair{2u, 4u}));
  EXPECT_TRUE(logs.records().empty());

  set_page_card(enc(R"({"v":3})"));
  // On an empty queue try_recv reports Timeout, so this shows that a refused card sends nothing,
  // not even an empty card that would clear the display.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
  auto records = logs.records();
  // Exactly one record, as the accepted card before it logged nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quenmar_lib::discord");
  EXPECT_EQ(records[0].message,
            "discord: ignoring presence card from the page: unsupported card version (want 1)");

  // The channel is global and would keep this test's sender after rx is gone, so it is cleared
  // under the same lock that guards the installation.
  std::lock_guard<std::mutex> lock(PRESENCE_CHANNEL.sender_mu);
  PRESENCE_CHANNEL.sender.reset();
}

TEST(Card, DefaultCardAndEquality) {
  PresenceCard d = default_card();
  EXPECT_EQ(d.details, "In the main menu");
  EXPECT_EQ(d.large_image, "icon");
  EXPECT_EQ(d.small_image, "fv");
  EXPECT_EQ(d.small_text, "Ferrovale");
  // A start of 0 means no start time, the same value the parser gives for a missing or unusable
  // one.
  EXPECT_TRUE(d.state.empty() && d.large_text.empty() && !d.join_url && d.start == 0 && !d.party);

  struct Change {
    const char* name;
    std::function<void(PresenceCard&)> edit;
  };
  // Each entry changes a single field of the default card, so a comparison that forgets a field
  // fails under that field's name. The join address is set to an empty text on purpose: present
  // but empty must differ from absent. A new field in PresenceCard needs an entry here.
  std::vector<Change> changes = {
      {"details", [](PresenceCard& c) { c.details += "!"; }},
      {"state", [](PresenceCard& c) { c.state = "s"; }},
      {"large image", [](PresenceCard& c) { c.large_image = "x"; }},
      {"large text", [](PresenceCard& c) { c.large_text = "x"; }},
      {"small image", [](PresenceCard& c) { c.small_image = "x"; }},
      {"small text", [](PresenceCard& c) { c.small_text = "x"; }},
      {"join address present", [](PresenceCard& c) { c.join_url = ""; }},
      {"start", [](PresenceCard& c) { c.start = 1; }},
      {"party present",
       [](PresenceCard& c) {
         c.party = std::pair{0u, 1u};
       }},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    // A fresh card per round keeps the changes from adding up, which would hide a field that is
    // not compared.
    PresenceCard other = default_card();
    ch.edit(other);
    EXPECT_FALSE(card_eq(d, other));
  }
  // The table compares a party with none; here both are present, so their numbers must be compared
  // too: 1 of 4 differs from 2 of 4 and equals another 1 of 4.
  PresenceCard a = d, b = d;
  a.party = std::pair{1u, 4u};
  b.party = std::pair{2u, 4u};
  EXPECT_FALSE(card_eq(a, b));
  b.party = std::pair{1u, 4u};
  EXPECT_TRUE(card_eq(a, b));
}

