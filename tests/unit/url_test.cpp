/*
 * Holds the URL parser and its helpers against the Web Platform Tests data and against
 * hand-written tables. The data-driven conformance tests give an entry a JSON key, collect the
 * outcome and compare it with a list of expected failures in both directions: an unlisted mismatch
 * fails the test, and so does a listed entry that matches. The tables pin down error texts,
 * normalised addresses, domain mapping, the setters, and the form and percent codecs. One property
 * is checked in several places: what the parser writes out, it reads back unchanged.
 */
#include "url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "file_io.hpp"
#include "text.hpp"

using namespace quenmar;
using nlohmann::json;

namespace {

using quenmar::testing::read_file;

namespace fs = std::filesystem;

// The conformance data is part of the repository, so the tests run the same
// in any clone.
fs::path wpt_dir() {
  return fs::path(QUENMAR_SOURCE_DIR) / "tests" / "data" / "wpt-url";
}

bool is_high_surrogate_escape(std::string_view s, std::size_t i) {
  return i + 6 <= s.size() && s[i] == '\\' && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
         (s[i + 2] == 'd' || s[i + 2] == 'D') &&
         std::string_view("89abAB").find(s[i + 3]) != std::string_view::npos;
}

bool is_low_surrogate_escape(std::string_view s, std::size_t i) {
  return i + 6 <= s.size() && s[i] == '\\' && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
         (s[i + 2] == 'd' || s[i + 2] == 'D') &&
         std::string_view("cdefCDEF").find(s[i + 3]) != std::string_view::npos;
}

// The data holds lone UTF-16 surrogates, which a browser turns into U+FFFD
// before parsing; do the same so that the JSON reader accepts the text.
std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (is_high_surrogate_escape(s, i) && is_low_surrogate_escape(s, i + 6)) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (is_high_surrogate_escape(s, i) || is_low_surrogate_escape(s, i)) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += s[i++];
    }
  }
  return out;
}

json load_json(const std::string& name) {
  return json::parse(replace_lone_surrogates(read_file(wpt_dir() / name)));
}

// One key per line, a JSON array, then the reason after a space; "#"
// starts a comment.
std::map<std::string, std::string> load_expected_failures() {
  std::ifstream in(fs::path(QUENMAR_SOURCE_DIR) / "tests" / "unit" / "wpt_url_expected_failures.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The key ends at the first "] ", so a key in the list must not hold these two characters
    // inside its strings.
    std::size_t end = line.find("] ");
    // A line without a reason is all key. It is not empty here, so size() - 1 cannot wrap.
    if (end == std::string::npos) end = line.size() - 1;
    json key = json::parse(line.substr(0, end + 1));
    // dump() writes the key in compact form, so spacing in the list does not matter: ["url", "a",
    // null] is stored as ["url","a",null], the text the tests look up. Without a reason, end + 2
    // is one past size(), where substr would throw; min brings it back and the reason is empty.
    out[key.dump()] = line.substr(std::min(line.size(), end + 2));
  }
  return out;
}

// A missing query and an empty one both give empty text, as the search property does in a browser.
// The difference still shows in href, which keeps a bare "?".
std::string search_of(const Url& url) {
  auto q = url.query();
  return q && !q->empty() ? "?" + *q : "";
}

std::string hash_of(const Url& url) {
  auto f = url.fragment();
  return f && !f->empty() ? "#" + *f : "";
}

std::string port_of(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : "";
}

// Compares every component that the entry names; gives the first mismatch.
std::optional<std::string> compare_components(const Url& url, const json& e) {
  std::string hostname = url.host().value_or("");
  std::string port = port_of(url);
  // The names are the members of the data. The scheme comes without its colon, so one is added,
  // and host is the hostname plus ":" and the port when there is one. searchParams is the query
  // read as form pairs and written out again.
  std::vector<std::pair<const char*, std::string>> got = {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.path()},
      {"search", search_of(url)},
      {"hash", hash_of(url)},
      {"origin", url.origin()},
      {"searchParams", form_urlencoded_serialize(form_urlencoded_parse(url.query().value_or("")))},
  };
  for (const auto& [name, value] : got) {
    if (!e.contains(name)) continue;
    if (value != e[name].get<std::string>())
      return std::string(name) + " is " + debug_str(value) + ", wanted " +
             debug_str(e[name].get<std::string>());
  }
  return std::nullopt;
}

// Runs one entry of urltestdata.json; gives what went wrong, if anything.
std::optional<std::string> run_url_entry(const json& e) {
  std::string input = e["input"].get<std::string>();
  std::optional<Url> base;
  if (!e["base"].is_null()) {
    // A base that does not parse is a problem of its own, even where the entry wants a failure,
    // since that failure would then not come from the input.
    auto b = Url::parse(e["base"].get<std::string>());
    if (!b) return "base does not parse: " + b.error();
    base = *b;
  }
  // A null pointer means no base. Otherwise it points into the optional above, which lives to the
  // end of the function.
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (e.contains("failure")) {
    if (url) return "parsed as " + debug_str(url->href()) + ", wanted a failure";
    return std::nullopt;
  }
  if (!url) return "failed with " + debug_str(url.error());
  return compare_components(*url, e);
}

struct Outcome {
  // Holds the mismatches that are on the list as well, while messages has only the unlisted ones.
  // check_against_list needs the full set to find listed entries that do not fail.
  std::set<std::string> failed;  // keys
  std::vector<std::string> messages;
  int passed = 0;
};

void check_against_list(const Outcome& outcome, const std::map<std::string, std::string>& expected,
                        const std::string& kind) {
  for (const auto& msg : outcome.messages) ADD_FAILURE() << msg;
  for (const auto& [key, reason] : expected) {
    // The kind is the first element of the key, so its quoted form sits right after the bracket,
    // at offset 1, as "url" does in ["url","a",null]. Keys of the other kind are passed over,
    // because this run did not try them.
    if (key.find("\"" + kind + "\"") != 1) continue;
    // A listed key that the data does not contain is reported here too, since nothing put it in
    // failed.
    if (!outcome.failed.count(key)) ADD_FAILURE() << "listed as an expected failure but passes: " << key;
  }
}

}  // namespace

TEST(WptUrl, EveryEntryOfUrlTestData) {
  ASSERT_TRUE(fs::exists(wpt_dir() / "urltestdata.json")) << wpt_dir();
  json data = load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  auto expected = load_expected_failures();
  Outcome outcome;
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    // Has to hold the same parts in the same order as the lines of the list, as the lookup
    // compares the dumped text.
    json key = json::array({"url", e["input"], e["base"]});
    auto problem = run_url_entry(e);
    if (!problem) {
      ++outcome.passed;
      continue;
    }
    outcome.failed.insert(key.dump());
    if (!expected.count(key.dump())) outcome.messages.push_back(key.dump() + ": " + *problem);
  }
  check_against_list(outcome, expected, "url");
  std::cout << "urltestdata.json entries matching: " << outcome.passed << " of "
            << outcome.passed + outcome.failed.size() << "\n";
}

// A serialised URL parses back to itself: otherwise the client and the web
// engine could read one stored address in two ways.
TEST(WptUrl, SerialisedUrlsParseBackToThemselves) {
  json data = load_json("urltestdata.json");
  for (const auto& e : data) {
    if (!e.is_object() || e.contains("failure")) continue;
    std::optional<Url> base;
    if (!e["base"].is_null()) base = *Url::parse(e["base"].get<std::string>());
    auto url = Url::parse(e["input"].get<std::string>(), base ? &*base : nullptr);
    // Inputs that fail against the data are left to the test above, which checks them against the
    // list.
    if (!url) continue;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << url->href() << ": " << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

// The data gives, per encoding, how a page in that encoding writes the
// input in a query. Only UTF-8 is supported.
TEST(WptUrl, EveryEntryOfPercentEncoding) {
  json data = load_json("percent-encoding.json");
  auto expected = load_expected_failures();
  Outcome outcome;
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    for (const auto& [encoding, output] : e["output"].items()) {
      json key = json::array({"percent-encoding", e["input"], encoding});
      std::optional<std::string> problem;
      // Counts as a mismatch, so each of these has to be on the expected list for the test to
      // pass.
      if (encoding != "utf-8") {
        problem = "encoding " + encoding + " is not supported";
      } else {
        // The input goes in raw and the data gives its encoded form, so comparing the whole href
        // checks that the parser encodes the query and leaves the rest as it is.
        auto url = Url::parse("https://doesnotmatter.invalid/?" + e["input"].get<std::string>());
        std::string want = "https://doesnotmatter.invalid/?" + output.get<std::string>();
        if (!url)
          problem = "failed with " + url.error();
        else if (url->href() != want)
          problem = "gave " + debug_str(url->href());
      }
      if (!problem) {
        ++outcome.passed;
        continue;
      }
      outcome.failed.insert(key.dump());
      if (!expected.count(key.dump())) outcome.messages.push_back(key.dump() + ": " + *problem);
    }
  }
  check_against_list(outcome, expected, "percent-encoding");
  std::cout << "percent-encoding.json entries matching: " << outcome.passed << " of "
            << outcome.passed + outcome.failed.size() << "\n";
}

// The error text is compared in full, so rewording one in the parser means changing this table.
// Several inputs sit just past a limit: 65536 is one above the largest port, 256 one above the
// largest IPv4 part, and 0x100000000 is 2^32, one more than four bytes hold. A last label of
// digits, as in quenmar.09, makes the whole host count as IPv4.
TEST(Url, FailuresNameTheirCause) {
  auto opaque_base = Url::parse("mailto:someone@example.net");
  ASSERT_TRUE(opaque_base.ok());
  struct Case {
    const char* name;
    std::string input;
    const Url* base;
    // Some literals in these tables are split because a hex escape takes all the hex digits that
    // follow: "\x8cb" would be read as one oversized escape rather than a byte and the letter b.
    std::string want;
  } cases[] = {
      {"no scheme and no base", "/play", nullptr, "relative URL without a base"},
      {"relative against an opaque path", "x", &*opaque_base, "relative URL with an opaque base"},
      {"port too large", "https://quenmar.net:65536/", nullptr, "invalid port number"},
      {"port with a letter", "https://quenmar.net:44x/", nullptr, "invalid port number"},
      {"space in a domain", "https://quen mar.net/", nullptr, "invalid domain character"},
      {"encoded NUL in a domain", "https://quen%00mar.net/", nullptr, "invalid domain character"},
      {"encoded slash in a domain", "https://a%2Fb/", nullptr, "invalid domain character"},
      {"space in an opaque host", "mavocmd://a b/quit", nullptr, "invalid host character"},
      {"unclosed IPv6", "https://[::1/", nullptr, "invalid IPv6 address"},
      {"IPv6 too short", "https://[1:2:3]/", nullptr, "invalid IPv6 address"},
      {"two compressions", "https://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"IPv4 part too large", "https://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"IPv4 number too large", "https://0x100000000/", nullptr, "invalid IPv4 address"},
      {"number-like last label", "https://quenmar.09/", nullptr, "invalid IPv4 address"},
      {"no host", "https://", nullptr, "empty host"},
      {"credentials without host", "https://user@/play", nullptr, "empty host"},
      {"empty host before a port", "https://:443/", nullptr, "empty host"},
      {"joiner out of context",
       "https://a\xe2\x80\x8c"
       "b/",
       nullptr, "invalid international domain name"},
      {"bad punycode", "https://xn--a.net/", nullptr, "invalid international domain name"},
      {"only ignored code points", "https://\xc2\xad/", nullptr, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, c.base);
    ASSERT_FALSE(url.ok()) << c.name << ": " << url->href();
    EXPECT_EQ(url.error(), c.want) << c.name;
  }
}

// Addresses the client itself decides on: command addresses keep the case
// of their host, site addresses are normalised as the web engine does.
TEST(Url, ClientAddresses) {
  struct Case {
    const char* name;
    std::string input;
    std::string href, scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
  } cases[] = {
      {"command host keeps its case",
       "mavocmd://APP/quit",
       "mavocmd://APP/quit",
       "mavocmd",
       "APP",
       "/quit",
       {}},
      {"double slash stays in the path",
       "mavocmd://app//quit",
       "mavocmd://app//quit",
       "mavocmd",
       "app",
       "//quit",
       {}},
      {"command query is not decoded", "mavocmd://steam/pair?token=a%20b+c",
       "mavocmd://steam/pair?token=a%20b+c", "mavocmd", "steam", "/pair", "token=a%20b+c"},
      {"deep link", "mavo://connect?ip=10.0.0.5:27015&mod=lumbra",
       "mavo://connect?ip=10.0.0.5:27015&mod=lumbra", "mavo", "connect", "", "ip=10.0.0.5:27015&mod=lumbra"},
      {"scheme and host lower-cased, default port dropped", "HTTPS://Quenmar.NET:443/Play/?x#y",
       "https://quenmar.net/Play/?x#y", "https", "quenmar.net", "/Play/", "x"},
      {"trailing dot kept",
       "https://quenmar.net./",
       "https://quenmar.net./",
       "https",
       "quenmar.net.",
       "/",
       {}},
      {"full-width letters and dot map to ASCII",
       "https://"
       "\xef\xbd\x91\xef\xbd\x95\xef\xbd\x85\xef\xbd\x8e\xef\xbd\x8d\xef\xbd\x81\xef\xbd\x92\xef\xbc\x8e"
       "\xef\xbd\x8e\xef\xbd\x85\xef\xbd\x94/",
       "https://quenmar.net/",
       "https",
       "quenmar.net",
       "/",
       {}},
      {"encoded dot segments",
       "https://quenmar.net/a/%2e%2E/play",
       "https://quenmar.net/play",
       "https",
       "quenmar.net",
       "/play",
       {}},
      {"backslashes in a special URL",
       "https:\\\\quenmar.net\\play",
       "https://quenmar.net/play",
       "https",
       "quenmar.net",
       "/play",
       {}},
      {"userinfo does not hide the host",
       "https://quenmar.net@evil.example/",
       "https://quenmar.net@evil.example/",
       "https",
       "evil.example",
       "/",
       {}},
      {"decimal IPv4", "http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", "/", {}},
      {"invalid UTF-8 replaced",
       "https://quenmar.net/\xff",
       "https://quenmar.net/%EF%BF%BD",
       "https",
       "quenmar.net",
       "/%EF%BF%BD",
       {}},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.name;
    EXPECT_EQ(url->scheme(), c.scheme) << c.name;
    EXPECT_EQ(url->host(), c.host) << c.name;
    EXPECT_EQ(url->path(), c.path) << c.name;
    EXPECT_EQ(url->query(), c.query) << c.name;
  }
}

// Domains are mapped as the web engine maps them: UTS #46 without the
// hyphen and DNS-length rules, then the URL Standard's own checks. A host the
// engine loads must parse to the same ASCII host here, and one it refuses
// must fail.
TEST(Url, InternationalDomains) {
  // A label of 60 stays under the 63-byte label limit, so this name exceeds the name limit alone:
  // 13 bytes for xn--bcher-kva, a dot, four times 61, and 7 for example make 265, over 253.
  const std::string a60(60, 'a');
  const std::string long_name = "bücher." + a60 + "." + a60 + "." + a60 + "." + a60 + ".example";
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the host, or the error text when `fails`
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"leading hyphen", "https://-bücher.example/", "xn---bcher-4ya.example"},
      {"trailing hyphen", "https://bücher-.example/", "xn--bcher--3ya.example"},
      {"hyphens in the third and fourth places", "https://ab--ü.example/", "xn--ab---3ra.example"},
      {"ASCII label with a leading hyphen", "https://-forum.example/", "-forum.example"},
      {"label over 63 bytes", "https://ü" + std::string(70, 'a') + ".example/",
       "xn--" + std::string(70, 'a') + "-tgh.example"},
      {"name over 253 bytes", "https://" + long_name + "/",
       "xn--bcher-kva." + a60 + "." + a60 + "." + a60 + "." + a60 + ".example"},
      {"empty label inside", "https://a..bücher/", "a..xn--bcher-kva"},
      {"empty first label", "https://.bücher/", ".xn--bcher-kva"},
      {"underscore kept", "https://a_b.bücher/", "a_b.xn--bcher-kva"},
      {"A-label in capitals", "https://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"symbol", "https://☃.net/", "xn--n3h.net"},
      {"soft hyphen is dropped",
       "https://quen\xc2\xad"
       "mar.net/",
       "quenmar.net"},
      {"ideographic full stop separates labels", "https://www。quenmar。net/", "www.quenmar.net"},
      {"full-width digits make an IPv4 address", "https://１２７．０．０．１/", "127.0.0.1"},
      {"international name ending in a number", "https://bücher.0x7f/", "invalid IPv4 address", true},
      {"full-width solidus maps to a forbidden slash", "https://a／b/", "invalid domain character", true},
      {"full-width less-than maps to a forbidden character", "https://a＜b/", "invalid domain character",
       true},
      {"right-to-left label starting with a digit", "https://1ש.example/",
       "invalid international domain name", true},
      {"leading combining mark",
       "https://\xcc\x81"
       "a.example/",
       "invalid international domain name", true},
      {"zero-width joiner out of context",
       "https://quen\xe2\x80\x8d"
       "mar.net/",
       "invalid international domain name", true},
      {"replacement character",
       "https://a\xef\xbf\xbd"
       "b/",
       "invalid international domain name", true},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (c.fails) {
      ASSERT_FALSE(url.ok()) << c.name << ": " << url->href();
      EXPECT_EQ(url.error(), c.want) << c.name;
    } else {
      ASSERT_TRUE(url.ok()) << c.name << ": " << url.error();
      EXPECT_EQ(url->host(), c.want) << c.name;
    }
  }
}

TEST(Url, PathAndQuerySetters) {
  struct Case {
    const char* name;
    std::string start;
    std::optional<std::string> path;
    // The outer optional says whether set_query is called, the inner one is its argument: {}
    // leaves the query alone, an inner optional without a value removes it, and an empty string
    // leaves a bare "?".
    std::optional<std::optional<std::string>> query;
    std::string want;
  } cases[] = {
      {"game page address", "https://quenmar.net", "/play",
       std::optional<std::string>("connect=10.0.0.5%3A1"), "https://quenmar.net/play?connect=10.0.0.5%3A1"},
      {"site root", "https://quenmar.net/x?a#f", "/", {}, "https://quenmar.net/?a#f"},
      {"empty path of a special URL is the root", "https://quenmar.net/x", "", {}, "https://quenmar.net/"},
      {"dot segments resolved, characters encoded",
       "https://quenmar.net/",
       "a b/../c?#",
       {},
       "https://quenmar.net/c%3F%23"},
      {"relative path gets its slash", "https://quenmar.net/", "play", {}, "https://quenmar.net/play"},
      {"opaque path is kept", "mailto:a@b", "/x", {}, "mailto:a@b"},
      {"no slash forced on a non-special URL", "foo://h/x", "", {}, "foo://h"},
      {"path that would read as a host", "foo:/a", "//x", {}, "foo:/.//x"},
      {"query removed", "https://quenmar.net/?a", {}, std::optional<std::string>(), "https://quenmar.net/"},
      {"empty query kept",
       "https://quenmar.net/",
       {},
       std::optional<std::string>(""),
       "https://quenmar.net/?"},
      {"query encoded by the special-query set",
       "https://quenmar.net/#f",
       {},
       std::optional<std::string>("a b'#c"),
       "https://quenmar.net/?a%20b%27%23c#f"},
      {"apostrophe kept for a non-special URL",
       "foo://h/",
       {},
       std::optional<std::string>("a'b"),
       "foo://h/?a'b"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.start);
    ASSERT_TRUE(url.ok()) << c.name;
    if (c.path) url->set_path(*c.path);
    if (c.query) url->set_query(*c.query);
    EXPECT_EQ(url->href(), c.want) << c.name;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(again->href(), url->href()) << c.name;
  }
}

// Pieces are split at "&" and then at the first "=" before they are decoded, so an escaped
// separator stays part of its piece. Plus signs turn into spaces before the escapes are decoded,
// or %2B would end up as a space as well.
TEST(FormUrlencoded, Parse) {
  // A sequence cut short is replaced once, so E2 82 gives one R. Bytes that cannot begin or
  // continue a valid sequence are replaced singly: C0 is no lead byte and ED may not be followed
  // by A0, so C0 AF gives two and ED A0 80 three.
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string input;
    QueryPairs want;
  } cases[] = {
      {"pairs in order", "a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"no query text", "", {}},
      {"key without =", "a&b=", {{"a", ""}, {"b", ""}}},
      {"first = splits", "a=b=c", {{"a", "b=c"}}},
      {"empty key", "=x", {{"", "x"}}},
      {"plus is a space", "a+b=c+d", {{"a b", "c d"}}},
      {"escapes decoded after plus", "%2B=%20%3A", {{"+", " :"}}},
      {"broken escapes kept", "a=%zz%4", {{"a", "%zz%4"}}},
      {"repeated key kept twice", "mode=on&mode=off", {{"mode", "on"}, {"mode", "off"}}},
      {"valid UTF-8", "a=%F0%9F%92%A9", {{"a", "\xf0\x9f\x92\xa9"}}},
      {"lone byte replaced", "a=%FF", {{"a", R}}},
      {"truncated sequence is one replacement", "a=%E2%82x", {{"a", R + "x"}}},
      {"overlong form: one per byte", "a=%C0%AF", {{"a", R + R}}},
      {"surrogate: one per byte", "a=%ED%A0%80", {{"a", R + R + R}}},
      {"truncated four-byte sequence", "a=%F0%9F%92", {{"a", R}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_parse(c.input), c.want) << c.name;
}

TEST(FormUrlencoded, Serialize) {
  struct Case {
    const char* name;
    QueryPairs pairs;
    std::string want;
  } cases[] = {
      {"server address with mod",
       {{"connect", "10.0.0.5:27015"}, {"mod", "lumbra"}},
       "connect=10.0.0.5%3A27015&mod=lumbra"},
      {"space as plus, plus escaped", {{"a b", "c+d"}}, "a+b=c%2Bd"},
      {"only *-._ and alphanumerics stay", {{"~!'()*-._", "&=%"}}, "%7E%21%27%28%29*-._=%26%3D%25"},
      {"non-ASCII as UTF-8 bytes", {{"\xc3\xa9", "\xe2\x98\x83"}}, "%C3%A9=%E2%98%83"},
      {"empty value keeps its =", {{"a", ""}}, "a="},
      {"no pairs", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.want) << c.name;
    // The round trip holds because these pairs are valid UTF-8; a lone FF byte would come back as
    // U+FFFD.
    EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(c.pairs)), c.pairs) << c.name;
  }
}

// Works on bytes: unlike the form parser it keeps "+" and passes FF through as a raw byte, with no
// replacement.
TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
  EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
  EXPECT_EQ(percent_decode("%41%4a%4A+"), "AJJ+");
  EXPECT_EQ(percent_decode("%FF%"), std::string("\xff%"));
  // The first "%" has no two hex digits after it and stays; %30 then gives "0". The result "%0" is
  // not decoded a second time.
  EXPECT_EQ(percent_decode("%%30"), "%0");
}
