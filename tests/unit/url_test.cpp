#include "url.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

using namespace quenmar;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The conformance data lives in the shared folder beside the repository. A
// work tree one level deeper finds it in an ancestor folder instead.
fs::path wpt_dir() {
  fs::path direct = fs::path(QUENMAR_SHARED_DIR) / "testdata" / "wpt-url";
  if (fs::exists(direct)) return direct;
  for (fs::path p = fs::path(QUENMAR_SOURCE_DIR); p.has_relative_path(); p = p.parent_path()) {
    fs::path candidate = p.parent_path() / "shared" / "testdata" / "wpt-url";
    if (fs::exists(candidate)) return candidate;
  }
  return direct;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_high_surrogate_escape(std::string_view s, std::size_t i) {
  return i + 6 <= s.size() && s[i] == '\\' && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
         (s[i + 2] == 'd' || s[i + 2] == 'D') && std::string_view("89abAB").find(s[i + 3]) != std::string_view::npos;
}

bool is_low_surrogate_escape(std::string_view s, std::size_t i) {
  return i + 6 <= s.size() && s[i] == '\\' && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
         (s[i + 2] == 'd' || s[i + 2] == 'D') && std::string_view("cdefCDEF").find(s[i + 3]) != std::string_view::npos;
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
    std::size_t end = line.find("] ");
    if (end == std::string::npos) end = line.size() - 1;
    json key = json::parse(line.substr(0, end + 1));
    out[key.dump()] = line.substr(std::min(line.size(), end + 2));
  }
  return out;
}

std::string search_of(const Url& url) {
  auto q = url.query();
  return q && !q->empty() ? "?" + *q : "";
}

std::string hash_of(const Url& url) {
  auto f = url.fragment();
  return f && !f->empty() ? "#" + *f : "";
}

std::string port_of(const Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }

// Compares every component that the entry names; gives the first mismatch.
std::optional<std::string> compare_components(const Url& url, const json& e) {
  std::string hostname = url.host().value_or("");
  std::string port = port_of(url);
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
      return std::string(name) + " is " + debug_str(value) + ", wanted " + debug_str(e[name].get<std::string>());
  }
  return std::nullopt;
}

// Runs one entry of urltestdata.json; gives what went wrong, if anything.
std::optional<std::string> run_url_entry(const json& e) {
  std::string input = e["input"].get<std::string>();
  std::optional<Url> base;
  if (!e["base"].is_null()) {
    auto b = Url::parse(e["base"].get<std::string>());
    if (!b) return "base does not parse: " + b.error();
    base = *b;
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (e.contains("failure")) {
    if (url) return "parsed as " + debug_str(url->href()) + ", wanted a failure";
    return std::nullopt;
  }
  if (!url) return "failed with " + debug_str(url.error());
  return compare_components(*url, e);
}

struct Outcome {
  std::set<std::string> failed;  // keys
  std::vector<std::string> messages;
  int passed = 0;
};

void check_against_list(const Outcome& outcome, const std::map<std::string, std::string>& expected,
                        const std::string& kind) {
  for (const auto& msg : outcome.messages) ADD_FAILURE() << msg;
  for (const auto& [key, reason] : expected) {
    if (key.find("\"" + kind + "\"") != 1) continue;
    if (!outcome.failed.count(key)) ADD_FAILURE() << "listed as an expected failure but passes: " << key;
  }
}

}  // namespace

TEST(WptUrl, EveryEntryOfUrlTestData) {
  json data = load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  auto expected = load_expected_failures();
  Outcome outcome;
  for (const auto& e : data) {
    if (!e.is_object()) continue;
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
  std::cout << "urltestdata.json: " << outcome.passed << " passed, " << outcome.failed.size()
            << " failed\n";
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
      if (encoding != "utf-8") {
        problem = "encoding " + encoding + " is not supported";
      } else {
        auto url = Url::parse("https://doesnotmatter.invalid/?" + e["input"].get<std::string>());
        std::string want = "https://doesnotmatter.invalid/?" + output.get<std::string>();
        if (!url) problem = "failed with " + url.error();
        else if (url->href() != want) problem = "gave " + debug_str(url->href());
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
  std::cout << "percent-encoding.json: " << outcome.passed << " passed, " << outcome.failed.size()
            << " failed\n";
}
