/*
 * Splits URL text into the parts of a Url and builds the normalised text and the origin back from
 * those parts. Url::parse cleans the input and hands it to UrlParser, a state machine that reads
 * one byte per turn and writes straight into the Url's fields. Its states share a position, a text
 * buffer and the name of the next state. set_path and set_query run the same machine on an
 * existing Url, starting at a later state. The machine never touches the stored text, so its
 * callers rebuild that with serialize afterwards.
 */
#include "url.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "url_encode.hpp"
#include "url_host.hpp"

namespace quenmar {

using namespace url_detail;

namespace {

constexpr int END = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Expects lower case, as scheme() buffers it. The answer decides whether a backslash counts as a
// slash, whether host() refuses an empty host and which set encodes the query.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The path set leaves "%" alone, so an escaped dot reaches the buffer as "%2e" or "%2E" and has to
// be recognised here in either case.
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and would be trimmed
// like controls.
bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Leading and trailing C0 controls and spaces go (only for a whole URL, not
// for a setter's value); tabs and newlines go everywhere.
std::string preprocess(std::string_view input, bool trim) {
  if (trim) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  std::string out;
  if (input.find_first_of("\t\n\r") == std::string_view::npos) {
    out.assign(input);
  } else {
    out.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  if (!is_valid_utf8(out)) out = to_valid_utf8(out);
  return out;
}

}  // namespace

// The URL Standard's basic URL parser. It reads the input byte by byte:
// every byte of a non-ASCII code point is "other" to every state and is
// percent-encoded by every encode set, so the bytes of one code point are
// handled exactly as the code point itself would be.
class UrlParser {
 public:
  // Query and Fragment append to an optional string, so whoever switches to them must set that
  // string to empty first. Relative and RelativeSlash use the base unchecked and are entered only
  // when there is one.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  UrlParser(Url& url, const Url* base, std::string input, std::optional<State> state_override)
      : url_(url),
        base_(base),
        in_(std::move(input)),
        state_(state_override.value_or(State::SchemeStart)),
        override_(state_override.has_value()) {}

  Status run();

 private:
  bool step();
  bool scheme_start();
  bool scheme();
  bool no_scheme();
  void special_relative_or_authority();
  void path_or_authority();
  void special_authority_slashes();
  void special_authority_ignore_slashes();
  void relative();
  void relative_slash();
  bool authority();
  bool host();
  bool port();
  void file();
  void file_slash();
  bool file_host();
  void path_start();
  void path();
  void opaque_path();
  void query();

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // Any index is allowed, so states can look one byte ahead at the end of the input. The cast
  // keeps bytes from 0x80 up positive; a signed 0xFF would equal END.
  int at(std::ptrdiff_t i) const { return i >= 0 && i < size() ? static_cast<unsigned char>(in_[i]) : END; }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  std::string_view rest() const {
    return std::string_view(in_).substr(std::min<std::size_t>(p_, in_.size()));
  }
  bool is_slash(int c) const { return c == '/' || (url_.special_ && c == '\\'); }
  bool ends_authority(int c) const { return c == END || c == '?' || c == '#' || is_slash(c); }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    url_.special_ = is_special_scheme(url_.scheme_);
  }
  void shorten_path();
  void copy_authority_from_base();
  bool continue_from_base_path();

  Url& url_;
  const Url* base_;
  std::string in_;
  State state_;
  bool override_;
  // Signed, because a state may step back to -1 to have the first byte read again.
  std::ptrdiff_t p_ = 0;
  int c_ = END;
  // Text gathered for the part being read. scheme_start() and file_host() may hand it on filled;
  // the other states empty it before a new part begins.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool done_ = false;
  std::string error_;
};

Status UrlParser::run() {
  for (;;) {
    c_ = at(p_);
    if (!step()) return err(error_);
    if (done_ || p_ >= size()) return Status::success();
    ++p_;
  }
}

bool UrlParser::step() {
  switch (state_) {
    case State::SchemeStart: return scheme_start();
    case State::Scheme: return scheme();
    case State::NoScheme: return no_scheme();
    case State::SpecialRelativeOrAuthority: special_relative_or_authority(); return true;
    case State::PathOrAuthority: path_or_authority(); return true;
    case State::Relative: relative(); return true;
    case State::RelativeSlash: relative_slash(); return true;
    case State::SpecialAuthoritySlashes: special_authority_slashes(); return true;
    case State::SpecialAuthorityIgnoreSlashes: special_authority_ignore_slashes(); return true;
    case State::Authority: return authority();
    case State::Host: return host();
    case State::Port: return port();
    case State::File: file(); return true;
    case State::FileSlash: file_slash(); return true;
    case State::FileHost: return file_host();
    case State::PathStart: path_start(); return true;
    case State::Path: path(); return true;
    case State::OpaquePath: opaque_path(); return true;
    case State::Query: query(); return true;
    case State::Fragment:
      if (c_ != END) append_encoded(*url_.fragment_, static_cast<unsigned char>(c_), FRAGMENT_SET);
      return true;
  }
  return true;
}

void UrlParser::special_relative_or_authority() {
  if (c_ == '/' && at(p_ + 1) == '/') {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++p_;
  } else {
    state_ = State::Relative;
    --p_;
  }
}

// scheme() has already consumed the first slash, so one more means an authority. Otherwise the
// path starts behind that slash, and "a:/b" gets the single segment "b".
void UrlParser::path_or_authority() {
  if (c_ == '/') {
    state_ = State::Authority;
  } else {
    state_ = State::Path;
    --p_;
  }
}

void UrlParser::special_authority_slashes() {
  state_ = State::SpecialAuthorityIgnoreSlashes;
  if (c_ == '/' && at(p_ + 1) == '/')
    ++p_;
  else
    --p_;
}

void UrlParser::special_authority_ignore_slashes() {
  if (c_ != '/' && c_ != '\\') {
    state_ = State::Authority;
    --p_;
  }
}

bool UrlParser::scheme_start() {
  if (is_alpha(c_)) {
    buffer_ += lower(c_);
    state_ = State::Scheme;
  } else if (!override_) {
    state_ = State::NoScheme;
    --p_;
  } else {
    return fail("invalid scheme");
  }
  return true;
}

bool UrlParser::scheme() {
  if (is_alpha(c_) || is_digit(c_) || c_ == '+' || c_ == '-' || c_ == '.') {
    buffer_ += lower(c_);
    return true;
  }
  if (c_ != ':') {
    // Not a scheme after all: read the whole input again as relative.
    if (override_) return fail("invalid scheme");
    buffer_.clear();
    state_ = State::NoScheme;
    p_ = -1;
    return true;
  }
  set_scheme(std::move(buffer_));
  buffer_.clear();
  // "file" is special too, so it has to be picked out before the tests for special schemes.
  if (url_.scheme_ == "file") {
    state_ = State::File;
  } else if (url_.special_ && base_ && base_->scheme_ == url_.scheme_) {
    state_ = State::SpecialRelativeOrAuthority;
  } else if (url_.special_) {
    state_ = State::SpecialAuthoritySlashes;
  } else if (at(p_ + 1) == '/') {
    state_ = State::PathOrAuthority;
    ++p_;
  } else {
    url_.opaque_ = true;
    state_ = State::OpaquePath;
  }
  return true;
}

// An opaque base has no segments to resolve against, so only a fragment can be added to it: "#x"
// works on "mailto:a", while "b" or an empty input fails.
bool UrlParser::no_scheme() {
  if (!base_) return fail("relative URL without a base");
  if (base_->opaque_ && c_ != '#') return fail("relative URL with an opaque base");
  if (base_->opaque_) {
    set_scheme(base_->scheme_);
    url_.opaque_ = true;
    url_.opaque_path_ = base_->opaque_path_;
    url_.query_ = base_->query_;
    url_.fragment_ = "";
    state_ = State::Fragment;
  } else {
    state_ = base_->scheme_ == "file" ? State::File : State::Relative;
    --p_;
  }
  return true;
}

void UrlParser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
}

// A relative reference that does not start with a slash keeps the base's
// path and query until it says otherwise: a query or fragment replaces just
// that part, anything else is a path relative to the base's. Returns true in
// the last case, where the caller still has to drop what the base's path
// ends with; the path state then reads the character again.
bool UrlParser::continue_from_base_path() {
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c_ == '?') {
    url_.query_ = "";
    state_ = State::Query;
  } else if (c_ == '#') {
    url_.fragment_ = "";
    state_ = State::Fragment;
  } else if (c_ != END) {
    url_.query_.reset();
    state_ = State::Path;
    --p_;
    return true;
  }
  return false;
}

void UrlParser::relative() {
  set_scheme(base_->scheme_);
  if (is_slash(c_)) {
    state_ = State::RelativeSlash;
    return;
  }
  copy_authority_from_base();
  if (continue_from_base_path()) shorten_path();
}

void UrlParser::relative_slash() {
  if (url_.special_ && (c_ == '/' || c_ == '\\')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c_ == '/') {
    state_ = State::Authority;
  } else {
    copy_authority_from_base();
    state_ = State::Path;
    --p_;
  }
}

// Whether text is credentials or host shows only when an "@" or the end of the authority is
// reached. It is buffered until then, moved into the credentials at each "@", and whatever remains
// is read again by host().
bool UrlParser::authority() {
  if (c_ == '@') {
    // An earlier "@" turns out to be part of the credentials: in "a@b@c" the user name grows from
    // "a" to "a%40b" and the host is c. The userinfo set leaves "%" alone, so the escape is not
    // encoded twice.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                     USERINFO_SET);
    }
    buffer_.clear();
  } else if (ends_authority(c_)) {
    if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_ += static_cast<char>(c_);
  }
  return true;
}

// A colon inside brackets belongs to an IPv6 address, so in "[::1]:80" only the last colon ends
// the host.
bool UrlParser::host() {
  if (c_ == ':' && !inside_brackets_) {
    if (buffer_.empty()) return fail("empty host");
    auto parsed = parse_host(buffer_, url_.special_);
    if (!parsed) return fail(parsed.error());
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::Port;
  } else if (ends_authority(c_)) {
    --p_;
    if (url_.special_ && buffer_.empty()) return fail("empty host");
    auto parsed = parse_host(buffer_, url_.special_);
    if (!parsed) return fail(parsed.error());
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    if (c_ == '[') inside_brackets_ = true;
    if (c_ == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c_);
  }
  return true;
}

bool UrlParser::port() {
  if (is_digit(c_)) {
    buffer_ += static_cast<char>(c_);
    return true;
  }
  if (!ends_authority(c_)) return fail("invalid port number");
  if (!buffer_.empty()) {
    std::uint32_t value = 0;
    for (char d : buffer_) {
      value = value * 10 + static_cast<std::uint32_t>(d - '0');
      // Tested after every digit, so value never exceeds 655359 and cannot overflow, however long
      // the digits run.
      if (value > 65535) return fail("invalid port number");
    }
    auto port = static_cast<std::uint16_t>(value);
    if (default_port(url_.scheme_) == port)
      url_.port_.reset();
    else
      url_.port_ = port;
    buffer_.clear();
  }
  state_ = State::PathStart;
  --p_;
  return true;
}

void UrlParser::file() {
  set_scheme("file");
  url_.host_ = "";
  if (c_ == '/' || c_ == '\\') {
    state_ = State::FileSlash;
    return;
  }
  if (!base_ || base_->scheme_ != "file") {
    state_ = State::Path;
    --p_;
    return;
  }
  url_.host_ = base_->host_;
  // Read before the path state takes the character back.
  const bool drive_letter = starts_with_windows_drive_letter(rest());
  if (!continue_from_base_path()) return;
  // A drive letter replaces the base's whole path; otherwise just the last segment goes.
  if (drive_letter)
    url_.path_.clear();
  else
    shorten_path();
}

void UrlParser::file_slash() {
  if (c_ == '/' || c_ == '\\') {
    state_ = State::FileHost;
    return;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
        is_normalized_windows_drive_letter(base_->path_[0]))
      url_.path_.push_back(base_->path_[0]);
  }
  state_ = State::Path;
  --p_;
}

bool UrlParser::file_host() {
  if (!(c_ == END || c_ == '/' || c_ == '\\' || c_ == '?' || c_ == '#')) {
    buffer_ += static_cast<char>(c_);
    return true;
  }
  --p_;
  if (!override_ && is_windows_drive_letter(buffer_)) {
    // A drive letter where a host would be: it stays in the buffer and
    // becomes the first path segment.
    state_ = State::Path;
    return true;
  }
  if (buffer_.empty()) {
    url_.host_ = "";
  } else {
    auto parsed = parse_host(buffer_, true);
    if (!parsed) return fail(parsed.error());
    url_.host_ = *parsed == "localhost" ? std::string() : std::move(*parsed);
    buffer_.clear();
  }
  if (override_) done_ = true;
  state_ = State::PathStart;
  return true;
}

// Consumes the slash that opens the path, because path() stores a segment at each slash it meets
// and would add an empty one in front. A special URL enters path() even at END and so gets at
// least "/"; with other schemes the path of a parsed URL may stay empty.
void UrlParser::path_start() {
  if (url_.special_) {
    state_ = State::Path;
    if (c_ != '/' && c_ != '\\') --p_;
  } else if (!override_ && c_ == '?') {
    url_.query_ = "";
    state_ = State::Query;
  } else if (!override_ && c_ == '#') {
    url_.fragment_ = "";
    state_ = State::Fragment;
  } else if (c_ != END) {
    state_ = State::Path;
    if (c_ != '/') --p_;
  } else if (override_ && !url_.host_) {
    url_.path_.emplace_back();
  }
}

// Gathers one segment and settles it at a slash, at END or, when a whole URL is parsed, at "?" or
// "#". In a setter's value those two are encoded as part of the segment.
void UrlParser::path() {
  bool slash = is_slash(c_);
  if (!(c_ == END || slash || (!override_ && (c_ == '?' || c_ == '#')))) {
    append_encoded(buffer_, static_cast<unsigned char>(c_), PATH_SET);
    return;
  }
  if (is_double_dot(buffer_)) {
    shorten_path();
    // A dot segment at the end of the path leaves an empty segment, which keeps the final slash:
    // "/a/b/.." gives "/a/".
    if (!slash) url_.path_.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (!slash) url_.path_.emplace_back();
  } else {
    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
    url_.path_.push_back(std::move(buffer_));
  }
  buffer_.clear();
  if (c_ == '?') {
    url_.query_ = "";
    state_ = State::Query;
  } else if (c_ == '#') {
    url_.fragment_ = "";
    state_ = State::Fragment;
  }
}

void UrlParser::opaque_path() {
  if (c_ == '?') {
    url_.query_ = "";
    state_ = State::Query;
  } else if (c_ == '#') {
    url_.fragment_ = "";
    state_ = State::Fragment;
  } else if (c_ == ' ') {
    // A space right before the query or fragment is encoded, so that the
    // path does not lose it when the URL is parsed again without them.
    int next = at(p_ + 1);
    url_.opaque_path_ += next == '?' || next == '#' ? "%20" : " ";
  } else if (c_ != END) {
    append_encoded(url_.opaque_path_, static_cast<unsigned char>(c_), C0_CONTROL_SET);
  }
}

// In a setter's value "#" is data: the query sets turn it into "%23", so it cannot start a
// fragment.
void UrlParser::query() {
  if ((!override_ && c_ == '#') || c_ == END) {
    if (c_ == '#') {
      url_.fragment_ = "";
      state_ = State::Fragment;
    }
    return;
  }
  append_encoded(*url_.query_, static_cast<unsigned char>(c_), url_.special_ ? SPECIAL_QUERY_SET : QUERY_SET);
}

void UrlParser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  UrlParser parser(url, base, preprocess(input, true), std::nullopt);
  Status status = parser.run();
  if (!status) return err(status.error());
  // The parser fills in components only; without this call href() and the comparison would see
  // empty text.
  url.serialize();
  return url;
}

void Url::set_path(std::string_view path) {
  if (opaque_) return;
  path_.clear();
  UrlParser parser(*this, nullptr, preprocess(path, false), UrlParser::State::PathStart);
  (void)parser.run();  // the path states cannot fail
  serialize();
}

void Url::set_query(std::optional<std::string_view> query) {
  query_.reset();
  if (query) {
    query_ = "";
    UrlParser parser(*this, nullptr, preprocess(*query, false), UrlParser::State::Query);
    (void)parser.run();  // the query state cannot fail
  }
  serialize();
}

void Url::serialize() {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_ && path_.size() > 1 && path_[0].empty()) {
    // Without "/." the path "//x" would read back as the host x.
    out += "/.";
  }
  out += path();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  href_ = std::move(out);
}

std::string Url::scheme() const {
  return scheme_;
}
std::string Url::username() const {
  return username_;
}
std::string Url::password() const {
  return password_;
}
std::optional<std::string> Url::host() const {
  return host_;
}
std::optional<std::uint16_t> Url::port() const {
  return port_;
}
std::optional<std::string> Url::query() const {
  return query_;
}
std::optional<std::string> Url::fragment() const {
  return fragment_;
}
bool Url::has_opaque_path() const {
  return opaque_;
}
bool Url::is_special() const {
  return special_;
}

// Each segment gets a slash in front, so one empty segment yields "/" and an empty list yields
// empty text.
std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || scheme_ == "file" || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

}  // namespace quenmar
