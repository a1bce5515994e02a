// Which documents may command the client and which hosts belong to the
// site, written out from their descriptions rather than from the client's
// code, so that the targets compare two independent readings.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "context.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar::fuzz {

// An empty value leaves the origin unset, so the built-in one applies.
inline void set_origin(std::string_view origin) {
  if (origin.empty())
    ::unsetenv("MAVO_ORIGIN");
  else
    ::setenv("MAVO_ORIGIN", std::string(origin).c_str(), 1);
}

inline std::string without_trailing_dots(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

inline std::string site_host() {
  return ascii_lower(origin_url().host().value_or(std::string(APEX_HOST)));
}

inline bool front_host(std::string_view host) {
  return host == APEX_HOST || host == WWW_HOST;
}

// A document may send commands when its host is the origin's host or, with
// the product's own site, exactly its apex or www host.
inline bool may_command(const std::optional<std::string>& document_host) {
  if (!document_host) return false;
  const std::string doc = ascii_lower(without_trailing_dots(*document_host));
  const std::string site = site_host();
  return doc == site || (front_host(site) && front_host(doc));
}

// A document is the site's own, which may command, listen and download,
// when it is an http or https page with the origin's scheme and port and a
// host that may command.
inline bool is_site_document(const Url& document) {
  const Url site = origin_url();
  const std::string scheme = document.scheme();
  return (scheme == "http" || scheme == "https") && scheme == site.scheme() &&
         document.port() == site.port() && may_command(document.host());
}

// A page belongs to the site when its host is the origin's host or, with
// the product's own site, the apex host or any sub-domain of it.
inline bool is_site_page(const std::optional<std::string>& host) {
  if (!host) return false;
  const std::string h = ascii_lower(without_trailing_dots(*host));
  const std::string site = site_host();
  if (h == site) return true;
  if (!front_host(site)) return false;
  const std::string apex(APEX_HOST);
  return h == apex || (h.size() > apex.size() && h.ends_with("." + apex));
}

}  // namespace quenmar::fuzz
