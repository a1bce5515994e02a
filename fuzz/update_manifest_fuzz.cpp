// The update manifest and the version rules it relies on. Input: a manifest
// text; its first line is also read as a version and the second as another.
//
// Properties:
// - an accepted manifest has an https package address, a signature that is
//   not blank, a package size within the cap and a version whose text
//   reads back as that version;
// - an update is offered only for a version that ranks above the current
//   one, never for the same version with other build metadata;
// - a version that parses prints as a text that parses to the same
//   version; precedence is reflexive, antisymmetric and ignores build
//   metadata.
#include <string>

#include "context.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"
#include "update_manifest.hpp"

namespace {

using quenmar::SemVer;

bool same_version(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

void check_manifest(std::string_view text, std::string_view input) {
  auto manifest = quenmar::parse_update_manifest(text);
  if (!manifest) return;
  FUZZ_CHECK(quenmar::ascii_lower(manifest->url).starts_with("https://"), input);
  FUZZ_CHECK(!quenmar::trim_ws(manifest->signature).empty(), input);
  FUZZ_CHECK(manifest->size > 0 && manifest->size <= quenmar::MAX_PACKAGE_BYTES, input);
  auto version = SemVer::parse(manifest->version_text);
  FUZZ_CHECK(version && same_version(*version, manifest->version), input);

  auto current = SemVer::parse(quenmar::VERSION_TEXT);
  FUZZ_CHECK(current.ok(), input);
  auto offered = quenmar::offered_update(*manifest, *current);
  FUZZ_CHECK(offered.has_value() == (quenmar::compare_precedence(manifest->version, *current) > 0), input);
  FUZZ_CHECK(!offered || offered->size == manifest->size, input);
  SemVer rebuilt = manifest->version;
  rebuilt.build = rebuilt.build.empty() ? "other" : "";
  FUZZ_CHECK(!quenmar::offered_update(*manifest, rebuilt), input);
}

void check_versions(std::string_view a_text, std::string_view b_text, std::string_view input) {
  auto a = SemVer::parse(a_text);
  if (!a) return;
  auto printed = SemVer::parse(a->to_string());
  FUZZ_CHECK(printed && same_version(*printed, *a), input);
  FUZZ_CHECK(quenmar::compare_precedence(*a, *a) == 0, input);
  auto b = SemVer::parse(b_text);
  if (!b) return;
  const int ab = quenmar::compare_precedence(*a, *b);
  const int ba = quenmar::compare_precedence(*b, *a);
  FUZZ_CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0), input);
  SemVer a_other_build = *a;
  a_other_build.build = b->build;
  FUZZ_CHECK(quenmar::compare_precedence(a_other_build, *b) == ab, input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  check_manifest(input, input);
  auto fields = quenmar::fuzz::split_fields(input, 3);
  check_versions(fields[0], fields[1], input);
  return 0;
}
