// Host parsing of the URL Standard: IPv6 in brackets, opaque hosts of
// non-special schemes, and domains (percent-decoded, IDNA-mapped, checked for
// forbidden code points, read as IPv4 when they end in a number). Internal
// to the URL module.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar::url_detail {

// Gives the serialised host: "[v6]" compressed, IPv4 dotted decimal, the
// ASCII domain, or the percent-encoded opaque host.
Result<std::string> parse_host(std::string_view input, bool special);

// Domain to ASCII with the URL Standard's non-strict UTS #46 settings.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quenmar::url_detail
