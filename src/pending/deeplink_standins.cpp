// Stand-ins for the URL type, the site origin, the broker state and the
// presence channel, which land from other branches. They cover only what
// the deep-link and tray modules use, for absolute URLs written the way the
// tests write them; the real ones replace this file at merge.
#include <cctype>
#include <cstdlib>

#include "config.hpp"
#include "context.hpp"
#include "discord.hpp"
#include "steam.hpp"
#include "text.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

// Schemes for which parse insists on "://" and a host. Others keep the text after the colon
// unchanged.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The end of "scheme://authority" in a serialised URL.
std::size_t authority_end(const std::string& href) {
  // Without "://" the tail starts just after the colon. If there is no colon either, npos + 1
  // wraps to 0 and the whole string is the tail.
  auto start = href.find("://");
  if (start == std::string::npos) return href.find(':') + 1;
  auto end = href.find_first_of("/?#", start + 3);
  return end == std::string::npos ? href.size() : end;
}

// Because the marks are kept, path + query + fragment gives back the original tail, which the
// setters rely on. An empty query means there was none, while a lone "?" is an empty one.
struct Tail {
  std::string path, query, fragment;  // query and fragment keep their "?" and "#"
};

Tail split_tail(const std::string& href) {
  std::string rest = href.substr(authority_end(href));
  Tail t;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    t.fragment = rest.substr(hash);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    t.query = rest.substr(q);
    rest.resize(q);
  }
  t.path = rest;
  return t;
}

}  // namespace

Result<Url> Url::parse(std::string_view input, const Url*) {
  input = trim_ws(input);
  auto colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0])))
    return err("relative URL without a base");
  for (char c : input.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return err("relative URL without a base");
  // Outer whitespace is already trimmed, so a space or control character found here lies inside
  // the URL and is refused, not escaped.
  for (char c : input)
    if (static_cast<unsigned char>(c) <= 0x20) return err("invalid character");
  Url url;
  // The colon position found in input is used on href_ below, which holds only because
  // lower-casing keeps the scheme's length.
  url.href_ = ascii_lower(input.substr(0, colon)) + std::string(input.substr(colon));
  if (special_scheme(url.scheme())) {
    if (url.href_.compare(colon, 3, "://") != 0) return err("special URL without authority");
    auto end = authority_end(url.href_);
    auto authority = ascii_lower(url.href_.substr(colon + 3, end - colon - 3));
    if (authority.empty()) return err("empty host");
    auto tail = url.href_.substr(end);
    // The tail may be empty or begin with "?" or "#", and in those cases the path becomes "/".
    if (tail.empty() || tail[0] != '/') tail = "/" + tail;
    url.href_ = url.scheme() + "://" + authority + tail;
  }
  return url;
}

std::string Url::scheme() const {
  return href_.substr(0, href_.find(':'));
}

std::optional<std::string> Url::query() const {
  auto t = split_tail(href_);
  if (t.query.empty()) return std::nullopt;
  return t.query.substr(1);
}

std::string Url::path() const {
  return split_tail(href_).path;
}

// Replaces the path and keeps the query and fragment. The text is not escaped, so a "?" or "#" in
// it would be read as a delimiter by the next call.
void Url::set_path(std::string_view path) {
  auto t = split_tail(href_);
  std::string p(path);
  if (p.empty() || p[0] != '/') p = "/" + p;
  href_ = href_.substr(0, authority_end(href_)) + p + t.query + t.fragment;
}

// The query is passed without its "?". nullopt removes it, while an empty string leaves a bare "?"
// in the URL.
void Url::set_query(std::optional<std::string_view> query) {
  auto t = split_tail(href_);
  std::string q = query ? "?" + std::string(*query) : "";
  href_ = href_.substr(0, authority_end(href_)) + t.path + q + t.fragment;
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  auto encode = [](const std::string& s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that isalnum is defined and the shift gives an index from 0
    // to 15. The pair ("a b", "1&2") is written as "a+b=1%262".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(k) + "=" + encode(v);
  }
  return out;
}

std::string origin() {
  std::string o = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// An override that does not parse falls back to DEFAULT_ORIGIN. That second result is dereferenced
// unchecked, so the constant must stay a valid absolute URL.
Url origin_url() {
  if (auto url = Url::parse(origin())) return *url;
  return *Url::parse(DEFAULT_ORIGIN);
}

BrokerState& broker_state() {
  static BrokerState state;
  return state;
}

PresenceChannel& presence_channel() {
  static PresenceChannel channel;
  return channel;
}

// The lock covers both the test and the send, so code that changes sender under the same mutex
// cannot do so in between. With no sender the message is dropped.
void send_presence(PresenceMsg message) {
  std::lock_guard<std::mutex> lock(presence_channel().sender_mu);
  if (presence_channel().sender) presence_channel().sender->send(std::move(message));
}

}  // namespace quenmar
