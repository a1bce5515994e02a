#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "text.hpp"
#include "url_host.hpp"

namespace quenmar::url_detail {

namespace {

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

// An ASCII domain none of whose labels is an A-label maps to itself lower
// cased under UTS #46, so the library is not needed for it.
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

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_plain_ascii(domain)) return ascii_lower(domain);
  std::string input(domain);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, void (*)(void*)> owned(out, idn2_free);
  if (rc != IDN2_OK || out == nullptr) return err("invalid international domain name");
  std::string result(out);
  if (result.empty()) return err("invalid international domain name");
  return result;
}

}  // namespace quenmar::url_detail
