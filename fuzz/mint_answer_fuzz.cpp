// The sidecar's answer to "sb_connect". Input: four bytes of the request's
// challenge (little-endian; missing bytes are zero), then the answer's
// payload. The payload is also checked against the challenge it carries
// itself, so that accepted answers are reached as often as refused ones.
//
// Properties:
// - the result equals a second reading of the answer layout: the failure
//   texts in their order, else the ticket of the announced length from
//   offset 27 (bytes after it ignored);
// - an answer is never accepted for a challenge other than the one at its
//   offset 11;
// - a frame counts as the answer to a mint exactly when it has the head and
//   the mint's challenge: every accepted answer does, and no frame that
//   lacks either (refused as "not an sb_connect response" or "challenge
//   mismatch", or cut inside the challenge) does;
// - the same payload and challenge always give the same result.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "sbrk.hpp"

namespace {

using quenmar::fuzz::le32;

// The layout: "sb_connect\n", challenge, eight free bytes, ticket length,
// ticket.
quenmar::MintResult expected_answer(std::string_view payload, std::int32_t challenge) {
  if (payload.size() < 11 || payload.substr(0, 11) != std::string_view("sb_connect\n"))
    return quenmar::err("not an sb_connect response");
  if (payload.size() < 27) return quenmar::err("truncated sb_connect response");
  if (le32(payload, 11) != static_cast<std::uint32_t>(challenge)) return quenmar::err("challenge mismatch");
  const std::uint64_t n = le32(payload, 23);
  if (payload.size() < 27 + n) return quenmar::err("truncated ticket");
  if (n == 0) return quenmar::err("empty ticket");
  return std::string(payload.substr(27, n));
}

bool same(const quenmar::MintResult& a, const quenmar::MintResult& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

bool expected_match(std::string_view payload, std::int32_t challenge) {
  return payload.size() >= 15 && payload.substr(0, 11) == std::string_view("sb_connect\n") &&
         le32(payload, 11) == static_cast<std::uint32_t>(challenge);
}

void check(std::string_view payload, std::int32_t challenge, std::string_view input) {
  const auto result = quenmar::read_connect_answer(payload, challenge);
  FUZZ_CHECK(same(result, expected_answer(payload, challenge)), input);
  const bool matches = quenmar::answers_challenge(payload, challenge);
  FUZZ_CHECK(matches == expected_match(payload, challenge), input);
  if (result) FUZZ_CHECK(matches, input);
  if (!result && (result.error() == "not an sb_connect response" || result.error() == "challenge mismatch"))
    FUZZ_CHECK(!matches, input);
  FUZZ_CHECK(same(result, quenmar::read_connect_answer(payload, challenge)), input);
  if (!result) return;
  FUZZ_CHECK(payload.size() >= 27 && le32(payload, 11) == static_cast<std::uint32_t>(challenge), input);
  const auto other =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(challenge) ^ (1u << (payload.size() % 32)));
  const auto refused = quenmar::read_connect_answer(payload, other);
  FUZZ_CHECK(!refused && refused.error() == "challenge mismatch", input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  const auto challenge = static_cast<std::int32_t>(le32(input, 0));
  const std::string_view payload = input.substr(std::min<std::size_t>(4, input.size()));
  check(payload, challenge, input);
  check(payload, static_cast<std::int32_t>(le32(payload, 11)), input);
  return 0;
}
