// Requests of the local scheme. Input: the path of the address as the web
// view hands it over; the same text after "quenmar-local://localhost/" is
// also parsed as an address and its path served.
//
// Properties:
// - with the built-in table, every path is answered with status 200, and
//   the body is one of the four files, decoded: the one whose name the
//   path gives (one trailing "/" and one leading "/" dropped, percent
//   escapes decoded), else the boot page; so no path, ".." and escaped
//   forms included, reaches anything but those four;
// - the media type goes by the name served, and only the boot page carries
//   the policy header, with boot.js's hash among its script sources;
// - with a table that lacks the boot page, a path that names none of its
//   files is answered with status 500, the body "asset not found: " and the
//   path, and one error record of that text.
#include <sodium.h>

#include <array>
#include <map>

#include "assets.hpp"
#include "fake_app.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"
#include "text_rules.hpp"
#include "url.hpp"

namespace {

using quenmar::AssetEntry;
using quenmar::AssetResponse;
using quenmar::testing::LogCapture;

struct Known {
  std::string_view mime;
  std::string body;
};

std::map<std::string, Known, std::less<>> KNOWN;
std::string BOOT_JS_HASH;
std::vector<AssetEntry> WITHOUT_BOOT_PAGE;

// The name a path asks for: one trailing and one leading "/" dropped,
// escapes decoded; an empty one is the boot page.
std::string requested_name(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = quenmar::to_valid_utf8(quenmar::fuzz::percent_decoded(path));
  if (name.empty()) return "index.html";
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

std::string_view header(const AssetResponse& res, std::string_view name, int& count) {
  std::string_view value;
  count = 0;
  for (const auto& [k, v] : res.headers)
    if (k == name) ++count, value = v;
  return value;
}

bool policy_allows_boot_js(std::string_view policy) {
  for (std::size_t at = 0; at <= policy.size();) {
    std::size_t end = std::min(policy.find(';', at), policy.size());
    std::string_view directive = quenmar::trim_ws(policy.substr(at, end - at));
    if (directive.starts_with("script-src "))
      return directive.find(" 'self'") != std::string_view::npos &&
             directive.find(" " + BOOT_JS_HASH) != std::string_view::npos;
    at = end + 1;
  }
  return false;
}

void check_builtin(std::string_view path, std::string_view input) {
  const AssetResponse res = quenmar::serve_local_asset(path);
  std::string name = requested_name(path);
  if (name == "index") name = "index.html";
  if (!KNOWN.count(name)) name = "index.html";
  const Known& known = KNOWN.at(name);
  FUZZ_CHECK(res.status == 200 && res.body == known.body && res.mime == known.mime, input);
  int policies = 0;
  const auto policy = header(res, "Content-Security-Policy", policies);
  FUZZ_CHECK(
      policies == (name == "index.html" ? 1 : 0) && res.headers.size() == static_cast<std::size_t>(policies),
      input);
  if (policies) FUZZ_CHECK(policy_allows_boot_js(policy), input);
}

void check_without_boot_page(std::string_view path, std::string_view input) {
  LogCapture logs;
  const quenmar::AssetTables tables{WITHOUT_BOOT_PAGE, {}, {}};
  const AssetResponse res = quenmar::serve_local_asset_from(tables, path);
  const std::string name = requested_name(path);
  auto records = logs.records();
  if (name == "boot.css" || name == "boot.js") {
    FUZZ_CHECK(res.status == 200 && res.body == KNOWN.at(name).body && records.empty(), input);
    return;
  }
  const std::string text = "asset not found: " + name;
  FUZZ_CHECK(res.status == 500 && res.body == text, input);
  FUZZ_CHECK(
      records.size() == 1 && records[0].level == quenmar::log::Level::Error && records[0].message == text,
      input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  const std::array<std::pair<std::string_view, std::string_view>, 4> files = {{
      {"index.html", "text/html"},
      {"boot.css", "text/css"},
      {"boot.js", "text/javascript"},
      {"assets/BlackOpsOne.woff2", "application/font-woff"},
  }};
  for (auto [name, mime] : files) {
    auto bytes = quenmar::asset_bytes("/" + std::string(name));
    if (!bytes) quenmar::fuzz::broken("the built-in table holds the four files", __FILE__, __LINE__, name);
    KNOWN[std::string(name)] = {mime, std::move(*bytes)};
  }
  if (quenmar::asset_keys().size() != files.size())
    quenmar::fuzz::broken("the built-in table holds the four files alone", __FILE__, __LINE__, "");
  const std::string& js = KNOWN.at("boot.js").body;
  if (sodium_init() < 0) quenmar::fuzz::broken("libsodium starts", __FILE__, __LINE__, "");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  BOOT_JS_HASH = "'sha256-" + std::string(b64) + "'";
  for (const auto& entry : quenmar::ASSET_TABLE)
    if (entry.key == "/boot.css" || entry.key == "/boot.js") WITHOUT_BOOT_PAGE.push_back(entry);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  check_builtin(input, input);
  check_without_boot_page(input, input);
  if (auto url = quenmar::Url::parse("quenmar-local://localhost/" + std::string(input))) {
    check_builtin(url->path(), input);
    check_without_boot_page(url->path(), input);
  }
  return 0;
}
