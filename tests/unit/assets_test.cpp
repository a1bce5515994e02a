// The embedded boot page: the generated table against the files it was
// made from, and the rules by which local-scheme requests are answered.
#include "assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "context.hpp"
#include "fake_app.hpp"
#include "file_io.hpp"

namespace quenmar {
namespace {

using quenmar::testing::read_file;

// Both this path and FONT start from QUENMAR_SOURCE_DIR, fixed at build time, so the embedded
// bytes are compared with the files in the source tree and not with a copy.
const std::string DIST = std::string(QUENMAR_SOURCE_DIR) + "/dist/";
const std::string FONT = std::string(QUENMAR_SOURCE_DIR) +
                         "/node_modules/@fontsource/black-ops-one/files/black-ops-one-latin-400-normal.woff2";

// Computes a script's hash independently of the code under test, in the form a
// Content-Security-Policy expects: the raw digest in Base64, not hex, with the single quotes as
// part of the value.
std::string sha256_policy_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  // The 32 digest bytes encode to 44 characters, so 64 leaves room for them and the terminating
  // NUL that EVP_EncodeBlock adds. The NUL is not counted in n, so it stays out of the string.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Returns the table's own entry for an exact key, or null when there is none, so tests can look at
// the stored bytes and sizes that asset_bytes does not show.
const AssetEntry* builtin(std::string_view key) {
  for (const auto& e : ASSET_TABLE)
    if (e.key == key) return &e;
  return nullptr;
}

TEST(AssetTable, DecodesToTheFilesItWasBuiltFrom) {
  struct Case {
    std::string key, file;
  };
  std::vector<Case> cases = {
      {"/index.html", DIST + "index.html"},
      {"/boot.css", DIST + "boot.css"},
      {"/boot.js", DIST + "boot.js"},
      {"/assets/BlackOpsOne.woff2", FONT},
  };
  // The whole list is compared, so a file added to or dropped from the table fails here until the
  // cases are updated. The expected order is by bytes: "/boot.css" precedes "/boot.js" because 'c'
  // sorts before 'j'.
  EXPECT_EQ(asset_keys(),
            (std::vector<std::string>{"/assets/BlackOpsOne.woff2", "/boot.css", "/boot.js", "/index.html"}));
  for (const auto& c : cases) {
    auto bytes = asset_bytes(c.key);
    // Stops the test on an unknown key, since the next line dereferences the result.
    ASSERT_TRUE(bytes) << c.key;
    EXPECT_EQ(*bytes, read_file(c.file)) << c.key;
  }
  EXPECT_FALSE(asset_bytes("index.html"));  // keys carry their leading "/"
}

// A 22-bit window means n is 5, binary 101. With the set bit below it the low four bits are 1011,
// which is 0x0B; the high four bits belong to what follows and are masked off.
TEST(AssetTable, StreamsUseA22BitWindowAndTheFontIsStoredAsIs) {
  for (const auto& e : ASSET_TABLE) {
    // Must come first, because the next check reads byte 0 of the stream.
    ASSERT_GT(e.stored_size, 0u) << e.key;
    // Window bits 17 + n are written as a set bit followed by n in three bits.
    EXPECT_EQ(e.stored[0] & 0x0F, 0x0B) << e.key;
  }
  const AssetEntry* font = builtin("/assets/BlackOpsOne.woff2");
  ASSERT_NE(font, nullptr);
  // Three header bytes, the font itself, and the empty last meta-block.
  ASSERT_EQ(font->stored_size, font->decoded_size + 4);
  // WOFF2 data is already compressed, so the stream only wraps it. Skipping the three header bytes
  // must leave the font file unchanged, without running a decoder.
  std::string raw(reinterpret_cast<const char*>(font->stored) + 3, font->decoded_size);
  EXPECT_EQ(raw, read_file(FONT));
  for (std::string_view key : {"/index.html", "/boot.css", "/boot.js"})
    EXPECT_LT(builtin(key)->stored_size, builtin(key)->decoded_size) << key;
}

TEST(AssetTable, ScriptHashIsThatOfBootJs) {
  auto hashes = asset_script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], sha256_policy_hash(read_file(DIST + "boot.js")));
  // Eight characters for the opening quote and "sha256-", 44 of Base64 and the closing quote make
  // 53.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(asset_page_hashes("/index.html").empty());
}

// Each row gives a request path and the table key that must answer it. "/boot%2Ecss" decodes to
// "/boot.css" and finds the style sheet, while "//boot.css" still has a slash too many after one
// is dropped and gets the page. Whatever matches nothing is answered with the page and status 200,
// not with an error.
TEST(LocalScheme, RequestsResolveByTheLookupRules) {
  struct Case {
    std::string name, path, key, mime;
  };
  std::vector<Case> cases = {
      {"page by name", "index.html", "/index.html", "text/html"},
      {"page by absolute path", "/index.html", "/index.html", "text/html"},
      {"root", "/", "/index.html", "text/html"},
      {"bare scheme address", "", "/index.html", "text/html"},
      {"name without extension falls back to the page", "boot", "/index.html", "text/html"},
      {"directory with trailing slash falls back", "/assets/", "/index.html", "text/html"},
      {"style sheet", "/boot.css", "/boot.css", "text/css"},
      {"percent-encoded dot", "/boot%2Ecss", "/boot.css", "text/css"},
      {"lower-case escape", "/boot%2ecss", "/boot.css", "text/css"},
      {"one trailing slash is dropped", "/boot.css/", "/boot.css", "text/css"},
      {"only one leading slash is dropped", "//boot.css", "/index.html", "text/html"},
      {"script", "/boot.js", "/boot.js", "text/javascript"},
      {"font by its content", "/assets/BlackOpsOne.woff2", "/assets/BlackOpsOne.woff2",
       "application/font-woff"},
      {"broken escape is kept literally", "/%ZZ", "/index.html", "text/html"},
      {"invalid UTF-8 after decoding", "/%FF%FE", "/index.html", "text/html"},
      {"unknown file", "/nothing.png", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    AssetResponse res = serve_local_asset(c.path);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.mime, c.mime) << c.name;
    // Comparing bodies as well as types shows which entry was served, so a fallback is known to be
    // the page itself.
    EXPECT_EQ(res.body, *asset_bytes(c.key)) << c.name;
    // The policy has to be the first header and may appear on HTML answers only.
    bool has_policy = !res.headers.empty() && res.headers[0].first == "Content-Security-Policy";
    EXPECT_EQ(has_policy, c.mime == "text/html") << c.name;
  }
}

TEST(LocalScheme, PagePolicyIsTheBuiltInOneWithTheScriptHash) {
  AssetResponse res = serve_local_asset("/");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(
      res.headers[0].second,
      "default-src 'self'; img-src 'self' data:; font-src 'self'; style-src 'self' 'unsafe-inline'; "
      "script-src 'self' " +
          asset_script_hashes()[0] +
          "; connect-src https://quenmar.net https://www.quenmar.net http://localhost:* "
          "http://127.0.0.1:*; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
}

// The hashes are merged from two lists. 'self' is already in the directive and is not added again,
// B belongs to this page, C belongs to another page and is left out, and the page's own A repeats
// a common one.
TEST(LocalScheme, PageHashesFollowTheCommonOnesWithoutRepeats) {
  const AssetEntry* page = builtin("/index.html");
  std::vector<AssetEntry> entries = {*page};
  std::vector<std::string_view> common = {"'sha256-A'", "'self'"};
  std::vector<AssetPageHash> own = {
      {"/index.html", "'sha256-B'"}, {"/other.html", "'sha256-C'"}, {"/index.html", "'sha256-A'"}};
  AssetResponse res = serve_local_asset_from({entries, common, own}, "/");
  ASSERT_EQ(res.headers.size(), 1u);
  // The text on both sides of the list is part of the search, so an extra, repeated or reordered
  // hash would make it fail.
  EXPECT_NE(res.headers[0].second.find("; script-src 'self' 'sha256-A' 'sha256-B'; connect-src"),
            std::string::npos)
      << res.headers[0].second;
}

// With no page to fall back on, the answer is status 500 and names what was asked for, after
// decoding and without its outer slashes: "/a%20b/" becomes "a b".
TEST(LocalScheme, MissingPageOrBrokenStreamIsAnErrorAnswer) {
  testing::LogCapture logs;
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  std::vector<AssetEntry> broken = {{"/index.html", garbage, sizeof garbage, 10}};
  struct Case {
    std::string name;
    std::vector<AssetEntry> entries;
    std::string path, body;
  };
  std::vector<Case> cases = {
      {"empty table, root", {}, "/", "asset not found: index.html"},
      {"empty table, named file", {}, "/boot", "asset not found: boot"},
      {"empty table, decoded name", {}, "/a%20b/", "asset not found: a b"},
      {"stream that does not decode", broken, "/", "asset could not be decoded: index.html"},
  };
  for (const auto& c : cases) {
    // Clearing per case lets the count below prove that one failure writes exactly one record.
    logs.clear();
    AssetResponse res = serve_local_asset_from({c.entries, {}, {}}, c.path);
    EXPECT_EQ(res.status, 500) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, log::LIB);
    EXPECT_EQ(records[0].message, c.body);
  }
}

}  // namespace
}  // namespace quenmar
