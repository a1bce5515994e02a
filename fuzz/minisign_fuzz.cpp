// minisign verification against a fixed key pair, made in the target's
// set-up from a fixed seed with libsodium, and two signatures of a fixed
// text: the pre-hashed form and the legacy one. Input: one mode letter,
// then the mode's bytes:
//   s  a signature text, checked against the fixed text;
//   e  edits of a valid signature text: pairs of a 16-bit little-endian
//      offset and a byte that is XORed in there (the first byte picks which
//      signature is edited);
//   d  data, checked against both valid signatures;
//   k  a public key text, under which the valid signatures are checked;
//   b  a base64 text.
//
// Properties:
// - a signature is accepted only for the fixed text and only when its
//   algorithm, key id, signature, trusted comment and global signature are
//   those of a valid signature (edits that keep them, such as changes to
//   the untrusted comment, are the only ones allowed through);
// - modified data is never accepted; the fixed text always is;
// - a valid signature verifies under a parsed key only when that key is the
//   fixed one; the key file's text and its base64 form read the same;
// - base64 that decodes encodes back to the same text.
#include <sodium.h>

#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "minisign.hpp"

namespace {

namespace ms = quenmar::minisign;

constexpr std::string_view DATA = "quenmar-1.39.0-linux-x86_64.tar.gz\nthe package's bytes\n";
constexpr std::string_view TRUSTED_COMMENT = "timestamp:1750000000\tfile:quenmar-1.39.0-linux-x86_64.tar.gz";

struct Fixture {
  ms::PublicKey key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  std::string hashed;  // the pre-hashed signature of DATA
  std::string legacy;  // the legacy signature of DATA
  std::string key_file;
};

std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string sign(const Fixture& f, std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       f.secret.data());
  return sig;
}

std::string blake2b(std::string_view data) {
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return digest;
}

std::string signature_text(const Fixture& f, bool hashed) {
  const std::string sig = sign(f, hashed ? blake2b(DATA) : std::string(DATA));
  const std::string id(reinterpret_cast<const char*>(f.key.key_id.data()), f.key.key_id.size());
  const std::string global = sign(f, sig + std::string(TRUSTED_COMMENT));
  return "untrusted comment: signature from the fuzz key\n" + base64((hashed ? "ED" : "Ed") + id + sig) +
         "\ntrusted comment: " + std::string(TRUSTED_COMMENT) + "\n" + base64(global) + "\n";
}

Fixture make_fixture() {
  Fixture f;
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  crypto_sign_seed_keypair(f.key.key.data(), f.secret.data(), seed.data());
  f.key.key_id = {0x51, 0x75, 0x65, 0x6e, 0x6d, 0x61, 0x72, 0x21};
  const std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(f.key.key_id.data()), 8) +
                          std::string(reinterpret_cast<const char*>(f.key.key.data()), 32);
  f.key_file = "untrusted comment: minisign public key\n" + base64(raw) + "\n";
  f.hashed = signature_text(f, true);
  f.legacy = signature_text(f, false);
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

bool same_signature(const ms::Signature& a, const ms::Signature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// An accepted signature text must carry one of the valid signatures.
void check_signature(std::string_view text, std::string_view input) {
  const Fixture& f = fixture();
  if (!ms::verify(f.key, text, DATA)) return;
  auto got = ms::parse_signature(text);
  FUZZ_CHECK(got.ok(), input);
  const bool hashed = same_signature(*got, *ms::parse_signature(f.hashed));
  const bool legacy = same_signature(*got, *ms::parse_signature(f.legacy));
  FUZZ_CHECK(hashed || legacy, input);
}

void check_edits(std::string_view edits, std::string_view input) {
  if (edits.empty()) return;
  std::string text = (edits[0] & 1) ? fixture().legacy : fixture().hashed;
  for (std::size_t i = 1; i + 2 < edits.size(); i += 3) {
    std::size_t at = (static_cast<unsigned char>(edits[i]) | static_cast<unsigned char>(edits[i + 1]) << 8);
    if (at < text.size()) text[at] = static_cast<char>(text[at] ^ edits[i + 2]);
  }
  check_signature(text, input);
}

void check_data(std::string_view data, std::string_view input) {
  const Fixture& f = fixture();
  for (const std::string* sig : {&f.hashed, &f.legacy}) {
    const bool accepted = ms::verify(f.key, *sig, data).ok();
    FUZZ_CHECK(accepted == (data == DATA), input);
  }
}

void check_key(std::string_view text, std::string_view input) {
  const Fixture& f = fixture();
  auto key = ms::parse_public_key(text);
  auto via_base64 = ms::decode_public_key(base64(text));
  FUZZ_CHECK(key.ok() == via_base64.ok(), input);
  if (!key) return;
  FUZZ_CHECK(key->key == via_base64->key && key->key_id == via_base64->key_id, input);
  const bool ours = key->key == f.key.key && key->key_id == f.key.key_id;
  FUZZ_CHECK(ms::verify(*key, f.hashed, DATA).ok() == ours, input);
  FUZZ_CHECK(ms::verify(*key, f.legacy, DATA).ok() == ours, input);
}

void check_base64(std::string_view text, std::string_view input) {
  auto raw = ms::base64_decode(text);
  if (!raw) return;
  std::string unpadded(text);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string again = base64(*raw);
  while (!again.empty() && again.back() == '=') again.pop_back();
  FUZZ_CHECK(again == unpadded, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  const Fixture& f = fixture();
  // The fixture itself must hold, or every finding would be noise.
  auto key = ms::parse_public_key(f.key_file);
  if (!key || !ms::verify(*key, f.hashed, DATA) || !ms::verify(*key, f.legacy, DATA)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  const std::string_view rest = input.substr(1);
  switch (input[0]) {
    case 's': check_signature(rest, input); break;
    case 'e': check_edits(rest, input); break;
    case 'd': check_data(rest, input); break;
    case 'k': check_key(rest, input); break;
    case 'b': check_base64(rest, input); break;
    default: break;
  }
  return 0;
}
