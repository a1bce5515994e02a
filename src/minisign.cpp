/*
 * Parses minisign public keys and signature texts and checks Ed25519 signatures over data in
 * memory or a file on disk. Both verify functions go through parse_for, which sets up libsodium,
 * parses the text and matches key ids, and then through check_signed, which tests the signature of
 * the content and then the one over the trusted comment. They differ in the message they hand
 * over: the data itself, or its 64-byte BLAKE2b digest. The code keeps no state of its own, and
 * failures come back as error values.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quenmar::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Two letters of algorithm, the 8-byte key id, then the 32-byte Ed25519 key: 42 bytes, or 56
// letters of base64.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
// Same head as a key, then the 64-byte signature: 74 bytes, or 99 letters of base64 without
// padding.
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init is safe to call again and from several threads; it gives
  // 1 once the library was set up by an earlier call.
  return sodium_init() >= 0;
}

// Lines without their line ends; a carriage return before the line feed is
// dropped so that files written on other systems read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb\n" gives "a", ""
  // and "b": a blank line is kept, but a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Reads N bytes without looking at the length of `from`, so callers check the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Status check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to one signature: a comment taken from
  // another signature file fails here.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes(message), message.size(),
                                  key.key.data()) != 0)
    return err("trusted comment signature does not verify");
  return {};
}

// `message` is what was really signed: the content for the Ed form, its digest for the hashed
// form.
Status check_signed(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (crypto_sign_verify_detached(sig.signature.data(), bytes(message), message.size(), key.key.data()) != 0)
    return err("signature does not verify");
  return check_global(key, sig);
}

Result<Signature> parse_for(const PublicKey& key, std::string_view signature_text) {
  // Checked before parsing, since base64_decode also gives nothing when libsodium is not ready and
  // the failure would then read as bad base64.
  if (!sodium_ready()) return err("cryptography library could not be initialised");
  auto sig = parse_signature(signature_text);
  if (!sig) return sig;
  if (sig->key_id != key.key_id) return err("signature was made with another key");
  return sig;
}

// unique_ptr calls this only for a non-null file, so a failed fopen closes nothing.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<std::string> file_digest(const std::filesystem::path& file) {
  // Close-on-exec, so that a program started meanwhile does not hold it.
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rbe"));
  if (!in) return err("cannot read " + file.string());
  crypto_generichash_state state;
  // No key and the full 64-byte length, as in blake2b below; both must give the same digest for
  // the same bytes.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get()))
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  // fread gives 0 at the end of the file and on a read error alike; without this test a partly
  // read file would yield a digest.
  if (std::ferror(in.get())) return err("cannot read " + file.string());
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return digest;
}

std::string blake2b(std::string_view data) {
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), bytes(data), data.size(),
                     nullptr, 0);
  return digest;
}

bool base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Drops at most two padding signs: "QQ==" becomes "QQ" and decodes to "A". A third one stays and
  // is refused by the letter check.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  // libsodium 1.0.18 reads bytes from 0x80 up as letters of the alphabet,
  // so that texts which are not base64 decode to bytes of their own; only
  // the 64 letters may reach it.
  for (char c : text)
    if (!base64_letter(c)) return std::nullopt;
  // Room for the decoded bytes with a little to spare: 99 letters give 74 + 3 = 77, later cut to
  // the 74 really decoded.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Index of the key line: 1 after an untrusted comment, 0 when the text is the key line alone.
  std::size_t at = !lines.empty() && starts_with(lines[0], UNTRUSTED_PREFIX) ? 1 : 0;
  if (at >= lines.size() || lines[at].empty()) return err("public key has no key line");
  auto raw = base64_decode(lines[at]);
  if (!raw) return err("public key is not base64");
  if (raw->size() != KEY_BYTES) return err("public key has the wrong length");
  if (raw->substr(0, 2) != "Ed") return err("public key is not an Ed25519 key");
  // Blank lines after the key are accepted, any other text is refused.
  for (std::size_t i = at + 1; i < lines.size(); ++i)
    if (!lines[i].empty()) return err("public key has extra lines");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return err("public key is not base64");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > MAX_SIGNATURE_BYTES) return err("signature is too large");
  auto lines = split_lines(text);
  if (lines.empty() || !starts_with(lines[0], UNTRUSTED_PREFIX))
    return err("signature has no untrusted comment");
  if (lines.size() < 4) return err("signature is incomplete");
  auto raw = base64_decode(lines[1]);
  if (!raw) return err("signature is not base64");
  if (raw->size() != SIGNATURE_BYTES) return err("signature has the wrong length");
  Signature sig;
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->substr(0, 2) == "Ed")
    sig.algorithm = Algorithm::Ed;
  else if (raw->substr(0, 2) == "ED")
    sig.algorithm = Algorithm::Hashed;
  else
    return err("signature algorithm is not supported");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!starts_with(lines[2], TRUSTED_PREFIX)) return err("signature has no trusted comment");
  // Copied, because the line is only a view into the caller's text.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return err("trusted comment signature is malformed");
  copy_bytes(sig.global_signature, *global);
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return err("signature has extra lines");
  return sig;
}

Status verify(const PublicKey& key, std::string_view signature_text, std::string_view data) {
  auto sig = parse_for(key, signature_text);
  if (!sig) return err(sig.error());
  if (sig->algorithm == Algorithm::Hashed) return check_signed(key, *sig, blake2b(data));
  return check_signed(key, *sig, data);
}

Status verify_file(const PublicKey& key, std::string_view signature_text, const std::filesystem::path& file) {
  // Done before the file is opened, so a malformed signature or one from another key costs no read
  // of the file.
  auto sig = parse_for(key, signature_text);
  if (!sig) return err(sig.error());
  // The legacy form signs the whole file, which would have to be read into
  // memory; a file is only taken with the pre-hashed form, read in pieces.
  if (sig->algorithm != Algorithm::Hashed) return err("signature is not pre-hashed");
  auto digest = file_digest(file);
  if (!digest) return err(digest.error());
  return check_signed(key, *sig, *digest);
}

}  // namespace quenmar::minisign
