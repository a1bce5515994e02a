/*
 * Checks key parsing, base64 decoding and signature verification against the output of the real
 * minisign command and against hand-made bad input. The fixture's suite set-up makes the keys, a
 * package and three signatures once in a shared temporary directory, and its tests read them back
 * by file name. Most tests walk a table of named cases and compare exact error texts, so rewording
 * a message in the library breaks them. The command must be on the PATH for the fixture's tests,
 * while the plain key and base64 tests run without it.
 */
#include "minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "context.hpp"
#include "text.hpp"
#include "update_fixtures.hpp"

using namespace quenmar;
using namespace quenmar::testing;
namespace fs = std::filesystem;

namespace {

// Two throwaway key pairs and signatures made by the real minisign tool.
class MinisignTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("quenmar-minisign-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    for (const char* name : {"a", "b"})
      run("minisign -G -W -f -p " + path(std::string(name) + ".pub") + " -s " +
          path(std::string(name) + ".sec"));
    // The package is 200007 bytes long, and both keys must exist before the signing calls below.
    write_file(*dir_ / "package.tar.gz", std::string(200000, 'q') + "payload");
    run("minisign -S -s " + path("a.sec") + " -m " + path("package.tar.gz") + " -x " +
        path("hashed.minisig") + " -t 'file:package.tar.gz'");
    // Here -l asks for the legacy form, which signs the file's bytes directly instead of their
    // hash. The verifier has to tell the two forms apart by the algorithm tag.
    run("minisign -S -l -s " + path("a.sec") + " -m " + path("package.tar.gz") + " -x " +
        path("legacy.minisig") + " -t 'legacy file'");
    // Signed with key b, so its key id differs from the one in a.pub.
    run("minisign -S -s " + path("b.sec") + " -m " + path("package.tar.gz") + " -x " + path("other.minisig"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static void run(const std::string& command) {
    // Input comes from /dev/null so that a prompt cannot hang the run. The ASSERT needs a function
    // returning void, and it leaves only this helper when the command fails.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }
  static minisign::PublicKey key(const char* name) {
    auto k = minisign::parse_public_key(read_file(path(std::string(name) + ".pub")));
    // An EXPECT is used because ASSERT cannot return from a function that yields a value. After a
    // failure the caller gets an empty key.
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
    return k.ok() ? *k : minisign::PublicKey{};
  }
  static std::string sig(const char* name) { return read_file(path(name)); }
  static std::string package() { return read_file(path("package.tar.gz")); }

  static fs::path* dir_;
};
fs::path* MinisignTool::dir_ = nullptr;

// Replaces one line, counted from 0, and ends every line with a newline, even a last line that had
// none. In a signature file, index 1 is the signature and index 2 the trusted comment. An index
// past the end throws from at().
std::string replace_line(std::string text, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST_F(MinisignTool, PublicKeyFormsGiveTheSameKey) {
  const std::string text = read_file(path("a.pub"));
  auto from_text = minisign::parse_public_key(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  // Keeps everything after the first newline, so the line's own newline goes to the parser too.
  auto key_line = text.substr(text.find('\n') + 1);
  // The 113-byte file that minisign writes pads to 152 characters.
  const std::string padded = base64(text);
  // 113 bytes are 37 groups of three and two bytes over, giving 38 groups of four characters with
  // a single '=' at the end. The unpadded case below therefore has 151.
  ASSERT_EQ(padded.size(), 152u);
  struct Case {
    const char* name;
    std::string input;
    bool base64_form;
  };
  std::vector<Case> cases = {
      {"the key line alone", key_line, false},
      {"a comment line ended by CR LF", replace_line(text, 0, "untrusted comment: x\r"), false},
      {"the built-in form: base64 of the file text", padded, true},
      {"the built-in form without its padding", padded.substr(0, padded.find('=')), true},
  };
  for (const auto& c : cases) {
    auto k = c.base64_form ? minisign::decode_public_key(c.input) : minisign::parse_public_key(c.input);
    ASSERT_TRUE(k.ok()) << c.name << ": " << k.error();
    EXPECT_EQ(k->key, from_text->key) << c.name;
    EXPECT_EQ(k->key_id, from_text->key_id) << c.name;
  }
}

TEST(MinisignKey, TheBuiltInKeyHasTheKeyFileForm) {
  auto b64 = context().services["updater"]["pubkey"].get<std::string>();
  // The same length as the encoded key file in the test above, so a bare key line pasted into the
  // configuration would fail here.
  EXPECT_EQ(b64.size(), 152u);
  auto k = minisign::decode_public_key(b64);
  EXPECT_TRUE(k.ok()) << k.error();
}

TEST(MinisignKey, MalformedKeysAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // "Ed12345678" decodes to 10 bytes, a tag and an id with no key after them. The "XX" case has
  // the full 42 bytes, so the tag is its one fault, and it also shows that a comment line is not
  // required.
  std::vector<Case> cases = {
      {"empty", "", "public key has no key line"},
      {"comment only", "untrusted comment: k\n", "public key has no key line"},
      {"not base64", "untrusted comment: k\n!!!!\n", "public key is not base64"},
      {"too short", "untrusted comment: k\n" + base64("Ed12345678") + "\n",
       "public key has the wrong length"},
      {"another algorithm", base64("XX" + std::string(40, 'k')), "public key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto k = minisign::parse_public_key(c.text);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error(), c.error) << c.name;
  }
}

TEST(MinisignBase64, OnlyTheAlphabetDecodes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> raw;
  };
  // Failure is nullopt, which keeps it distinct from empty input, whose result is an empty string.
  // "YWI" carries 18 bits, enough for the two bytes "ab".
  std::vector<Case> cases = {
      {"whole groups", "YWJj", "abc"},
      {"padded", "YWI=", "ab"},
      {"padding left out", "YWI", "ab"},
      {"empty", "", ""},
      {"a character outside the alphabet", "YW!j", std::nullopt},
      {"URL-safe letters", "-_-_", std::nullopt},
      // Found by fuzzing: libsodium read these high bytes as letters.
      {"bytes from 0x80 up", "\x9e\x9e\x9e\x9e\x9e\x9e\x9e\x9e\x9e\x9e\x9e\x9eW\x9e\x9e\x9eYWJj",
       std::nullopt},
      {"padding in the middle", "YQ==YWJj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign::base64_decode(c.text), c.raw) << c.name;
}

TEST_F(MinisignTool, VerifiesOnlyGenuineSignaturesOfTheKey) {
  const std::string hashed = sig("hashed.minisig");
  const std::string legacy = sig("legacy.minisig");
  // Key b with key a's id: the id matches, so only the signature check can refuse it.
  minisign::PublicKey impostor = key("b");
  impostor.key_id = key("a").key_id;
  std::string flipped_alg = hashed;
  flipped_alg[flipped_alg.find('\n') + 2] = 'W';  // "RU..." (ED) becomes "RW..." (Ed)
  std::string data = package();
  std::string tampered = data;
  // Flips one bit inside the run of 'q', turning that byte into 'p' while the length stays the
  // same.
  tampered[1000] ^= 1;

  struct Case {
    const char* name;
    minisign::PublicKey key;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  // The expected texts also fix which check refuses the input. A changed trusted comment leaves
  // the package signature valid, so its own signature must fail. The truncated case searches from
  // offset 20 because "untrusted comment: " in the first line contains the same words at offset 2;
  // the cut keeps the first two lines.
  std::vector<Case> cases = {
      {"pre-hashed signature (ED)", key("a"), hashed, data, ""},
      {"legacy signature (Ed)", key("a"), legacy, data, ""},
      {"signature of another key", key("a"), sig("other.minisig"), data,
       "signature was made with another key"},
      {"right key id, wrong key", impostor, hashed, data, "signature does not verify"},
      {"tampered package, pre-hashed", key("a"), hashed, tampered, "signature does not verify"},
      {"tampered package, legacy", key("a"), legacy, tampered, "signature does not verify"},
      {"tampered trusted comment", key("a"), replace_line(hashed, 2, "trusted comment: file:other.tar.gz"),
       data, "trusted comment signature does not verify"},
      {"algorithm tag changed", key("a"), flipped_alg, data, "signature does not verify"},
      {"empty", key("a"), "", data, "signature has no untrusted comment"},
      {"no trusted comment", key("a"), replace_line(hashed, 2, "comment: x"), data,
       "signature has no trusted comment"},
      {"truncated", key("a"), hashed.substr(0, hashed.find("trusted comment: ", 20)), data,
       "signature is incomplete"},
      {"signature line not base64", key("a"), replace_line(hashed, 1, "RU*"), data,
       "signature is not base64"},
      {"oversized", key("a"), hashed + std::string(minisign::MAX_SIGNATURE_BYTES, '\n'), data,
       "signature is too large"},
  };
  for (const auto& c : cases) {
    auto st = minisign::verify(c.key, c.signature, c.data);
    // error() is read only on failure, and success is compared as an empty string.
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.name;
  }
}

TEST_F(MinisignTool, VerifiesFilesOnlyInThePreHashedForm) {
  fs::path copy = *dir_ / "copy.tar.gz";
  std::string data = package();
  struct Case {
    const char* name;
    const char* signature;
    std::string content;
    std::string error;
  };
  std::vector<Case> cases = {
      {"pre-hashed, genuine", "hashed.minisig", data, ""},
      {"pre-hashed, changed", "hashed.minisig", data + "x", "signature does not verify"},
      // The legacy form would need the whole file in memory.
      {"legacy, genuine", "legacy.minisig", data, "signature is not pre-hashed"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same copy, so the content must be written before verify_file reads
    // it.
    write_file(copy, c.content);
    auto st = minisign::verify_file(key("a"), sig(c.signature), copy);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.name;
  }
  // For an absent file just the failure is checked, not its wording.
  auto missing = minisign::verify_file(key("a"), sig("hashed.minisig"), *dir_ / "absent");
  EXPECT_FALSE(missing.ok());
}
