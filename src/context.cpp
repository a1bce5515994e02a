/*
 * Holds the client's one built-in Context and the semantic-version code it relies on.
 * build_context parses VERSION_TEXT before it fills in anything else, so a malformed version
 * yields an error and no context. The result sits in a single process-wide slot: install_context
 * fills it, context reads it and builds one on demand when it is empty. version_text reads through
 * that slot too, so it reports the installed version.
 */
#include "context.hpp"

#include <charconv>
#include <memory>

#include "build_config.hpp"
#include "icon.hpp"
#include "text.hpp"

namespace quenmar {

extern const std::string_view VERSION_TEXT = QUENMAR_VERSION;

// The same version in the executable's own section (version_stamp.hpp);
// `used` keeps it although no code reads it.
[[gnu::used, gnu::section(".quenmar_version")]] extern const char VERSION_STAMP[] = QUENMAR_VERSION;

namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  // A lone "0" passes but "01" does not. from_chars reports a value above the 64-bit range, which
  // makes the parse fail rather than wrap.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones
// without leading zeros when `numeric_rule` holds (pre-release).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    // Text ending in a dot does not get out here: for "rc." the next round starts at the end,
    // finds an empty identifier and fails.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::unique_ptr<Context>& installed() {
  static std::unique_ptr<Context> ctx;
  return ctx;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may itself contain "-": in "1.0.0+a-b" the dash
  // must not start a pre-release. "1.38.0+1" leaves "1.38.0" with build "1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return err("invalid build metadata in version " + std::string(text));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return err("invalid pre-release in version " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(num, *parts[i]))
      return err("invalid version " + std::string(text));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Without this case an empty pre-release would sort as the lowest text, below "alpha".
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release ranks below the release
  }
  std::string_view x = a.pre, y = b.pre;
  // Identifiers are compared pair by pair until one differs. For "alpha.2" and "alpha.10" the
  // first pair is equal and the second compares 2 with 10 as numbers, giving -1; as text the order
  // would be reversed.
  while (true) {
    std::size_t dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    std::uint64_t nx = 0, ny = 0;
    bool numx = parse_number(ix, nx) || ix == "0", numy = parse_number(iy, ny) || iy == "0";
    int c = 0;
    // Two numbers compare by value, a number ranks below a word, and two words compare byte by
    // byte.
    if (numx && numy)
      c = nx < ny ? -1 : nx > ny ? 1 : 0;
    else if (numx != numy)
      c = numx ? -1 : 1;
    else
      c = ix < iy ? -1 : ix > iy ? 1 : 0;
    if (c != 0) return c;
    bool endx = dx == std::string_view::npos, endy = dy == std::string_view::npos;
    // All pairs so far were equal, so the side that runs out first ranks lower: "alpha" comes
    // before "alpha.1".
    if (endx || endy) return endx == endy ? 0 : (endx ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

// Sources follow their directive's name after single spaces, as in "default-src 'self'; img-src
// 'self' data:".
std::string csp_text(const std::vector<CspDirective>& csp) {
  std::string out;
  for (std::size_t i = 0; i < csp.size(); ++i) {
    if (i) out += "; ";
    out += csp[i].name;
    for (const auto& s : csp[i].sources) out += " " + s;
  }
  return out;
}

bool has_updater_key(const nlohmann::json& services) {
  if (!services.is_object()) return false;
  auto up = services.find("updater");
  if (up == services.end() || !up->is_object()) return false;
  // Each level's type is checked before it is used, since get_ref throws on a value that is not a
  // string.
  auto key = up->find("pubkey");
  if (key == up->end() || !key->is_string()) return false;
  return !trim_ws(key->get_ref<const std::string&>()).empty();
}

Result<Context> build_context() {
  auto version = SemVer::parse(VERSION_TEXT);
  if (!version) return err(version.error());
  Context c;
  c.identifier = std::string(IDENTIFIER);
  c.product_name = std::string(PRODUCT_NAME);
  c.main_binary_name = std::string(MAIN_BINARY_NAME);
  c.frontend_dist = std::string(FRONTEND_DIST);
  c.package = PackageInfo{"Quenmar", *version, "Quenmar", "Quenmar \u2014 Ferrovale desktop client", "quen-mar"};
  const std::string apex = std::string(DEFAULT_ORIGIN);
  const std::string www = "https://" + std::string(WWW_HOST);
  // default-src stands in for fetch directives not listed here, but base-uri and form-action do
  // not fall back to it and need entries of their own. connect-src names both site hosts and
  // loopback on any port.
  c.csp = {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}},
      {"font-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"connect-src", {apex, www, "http://localhost:*", "http://127.0.0.1:*"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
  // In these nested braces a list made up solely of pairs that start with a string becomes a JSON
  // object; the two scheme names are plain strings and so stay an array.
  c.services = {
      {"deep-link", {{"desktop", {{"schemes", {"mavo", "quenmar"}}}}}},
      {"updater", {{"endpoints", {QUENMAR_UPDATER_ENDPOINT}}, {"pubkey", QUENMAR_UPDATER_PUBKEY}}},
  };
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  c.default_icon = default_icon_pixels();
  return c;
}

const Context& context() {
  auto& ctx = installed();
  if (!ctx) ctx = std::make_unique<Context>(*build_context());
  return *ctx;
}

// Replacing the slot destroys the previous Context, so this has to run before anyone keeps a
// reference obtained from context().
void install_context(Context ctx) { installed() = std::make_unique<Context>(std::move(ctx)); }

std::string version_text() { return context().package.version.to_string(); }

}  // namespace quenmar
