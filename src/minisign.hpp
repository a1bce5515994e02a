// Verification of minisign signatures with libsodium: the public key, the
// signature file and the check of a signed file or text. Nothing here
// touches the network; the update service feeds it what it downloaded.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Ed,      // Ed25519 over the file itself
  Hashed,  // "ED": Ed25519 over the BLAKE2b-512 digest of the file
};

struct Signature {
  Algorithm algorithm = Algorithm::Hashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A signature file larger than this is not a signature file.
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 16384;

// Standard base64; trailing "=" padding is optional. Nothing when the text
// is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// The key line alone, or the text of a public key file (an untrusted
// comment line, then the key line).
Result<PublicKey> parse_public_key(std::string_view text);
// The built-in form: the base64 of a public key file's text.
Result<PublicKey> decode_public_key(std::string_view base64_text);

// The four lines of a .minisig file.
Result<Signature> parse_signature(std::string_view text);

// Checks the signature of `data` and the global signature over the trusted
// comment; success only when both hold for this key.
Status verify(const PublicKey& key, std::string_view signature_text, std::string_view data);
// The same for a file, read in pieces; only the pre-hashed form is taken.
Status verify_file(const PublicKey& key, std::string_view signature_text, const std::filesystem::path& file);

}  // namespace quenmar::minisign
