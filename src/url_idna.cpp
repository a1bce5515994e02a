#include <unicode/uidna.h>

#include <climits>
#include <optional>
#include <string>

#include "text.hpp"
#include "url_host.hpp"

namespace quenmar::url_detail {

namespace {

// The web engine maps hosts with ICU's UTS #46 implementation, so the client
// uses the same one with the settings the URL Standard gives for a parser
// that is not strict: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off (the forbidden-code-point check after the mapping
// takes its place).
constexpr uint32_t UTS46_OPTIONS = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;

// CheckHyphens and VerifyDnsLength are off, but ICU always runs both checks
// and only reports them. These are exactly the bits those two checks set; an
// empty result is still refused below, as the URL Standard asks.
constexpr uint32_t IGNORED_ERRORS = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                    UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Opened once and never closed: threads that the client leaves running at
// its end may still be parsing an address, and ICU allows one instance to be
// used from several threads at once. None when ICU's data cannot be loaded,
// so every international name is refused instead of being read some other
// way.
const UIDNA* uts46() {
  static const UIDNA* const IDNA = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UTS46_OPTIONS, &status);
    if (!U_FAILURE(status)) return idna;
    uidna_close(idna);
    return static_cast<UIDNA*>(nullptr);
  }();
  return IDNA;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

// An ASCII domain none of whose labels is an A-label maps to itself lower
// cased under these settings, so ICU is not needed for it.
bool is_plain_ascii(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    if (starts_with_ace_prefix(domain.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Runs the mapping; none when ICU itself fails (as opposed to reporting
// errors about the name). A buffer that turns out too small is grown to the
// size ICU asks for and the call made once more.
std::optional<std::string> name_to_ascii(const UIDNA* idna, std::string_view domain, UIDNAInfo& info) {
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  const auto invalid = [] { return err("invalid international domain name"); };
  std::string result;
  if (is_plain_ascii(domain)) {
    result = ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return invalid();
    UIDNAInfo info;
    auto mapped = name_to_ascii(idna, domain, info);
    if (!mapped) return invalid();
    result = std::move(*mapped);
    if ((info.errors & ~IGNORED_ERRORS) != 0) return invalid();
  }
  if (result.empty()) return invalid();
  return result;
}

}  // namespace quenmar::url_detail
