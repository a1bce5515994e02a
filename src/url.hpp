// WHATWG URL parsing and serialising, and application/x-www-form-urlencoded.
//
// The web engine parses addresses by the URL Standard; every security
// decision of the client (which host a page is on, which scheme a
// navigation has) is made on addresses parsed the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace quenmar {

class Url {
 public:
  // The basic URL parser; a relative input needs a base. A failure carries a
  // short lower-case text naming the cause ("relative URL without a base",
  // "invalid port number", "invalid domain character", ...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string scheme() const;  // lower case, without ":"
  std::string username() const;
  std::string password() const;
  std::optional<std::string> host() const;      // serialised host; none when the URL has no host
  std::optional<std::uint16_t> port() const;    // none for the scheme's default port
  std::string path() const;                     // serialised path ("/a/b", or the opaque path)
  std::optional<std::string> query() const;     // without "?"; none when absent
  std::optional<std::string> fragment() const;  // without "#"; none when absent
  bool has_opaque_path() const;
  bool is_special() const;  // http, https, ws, wss, ftp or file
  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp (and for a blob: URL wrapping one of http or https), else "null".
  std::string origin() const;

  // Setters with the URL Standard's pathname and search semantics, used to
  // build game page addresses from the origin. A URL with an opaque path
  // keeps its path. The query text is taken as it stands (a leading "?" is
  // part of it) and percent-encoded as the parser would; none removes the
  // query, an empty text leaves an empty one.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);

  bool operator==(const Url& o) const { return href_ == o.href_; }

 private:
  friend class UrlParser;

  void serialize();  // rebuilds href_ from the components

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;  // segments, when the path is not opaque
  std::string opaque_path_;
  bool opaque_ = false;
  bool special_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", skips empty pieces, splits each at its first "=", reads "+"
// as a space and decodes percent escapes (invalid UTF-8 replaced).
QueryPairs form_urlencoded_parse(std::string_view input);
// The URL Standard's serializer: ":" becomes "%3A", a space "+".
std::string form_urlencoded_serialize(const QueryPairs& pairs);

// Percent-decodes bytes (no "+" handling); invalid UTF-8 is kept as bytes.
std::string percent_decode(std::string_view input);

}  // namespace quenmar
