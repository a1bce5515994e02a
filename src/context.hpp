// The built-in configuration: identity, package information, the security
// policy of the local pages, the services' settings and the default window
// icon. Built once at start and never changed afterwards.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "result.hpp"

namespace quenmar {

inline constexpr std::string_view IDENTIFIER = "net.quenmar.client";
inline constexpr std::string_view PRODUCT_NAME = "Quenmar";
inline constexpr std::string_view MAIN_BINARY_NAME = "quen-mar";
// The package version, "1.38.0+1" unless the build sets another. Defined
// with the rest of the built-in configuration so that a build of another
// version recompiles only that unit.
extern const std::string_view VERSION_TEXT;
inline constexpr std::string_view FRONTEND_DIST = "../dist";
inline constexpr std::string_view DEFAULT_ORIGIN = "https://quenmar.net";
inline constexpr std::string_view APEX_HOST = "quenmar.net";
inline constexpr std::string_view WWW_HOST = "www.quenmar.net";

// A semantic version with optional pre-release and build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence by the semantic-versioning rules: negative, zero or positive.
// Build metadata does not take part.
int compare_precedence(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Context {
  std::string identifier;
  std::string product_name;
  std::string main_binary_name;
  std::string frontend_dist;
  PackageInfo package;
  std::vector<CspDirective> csp;
  nlohmann::json services;  // {"deep-link": {...}, "updater": {...}}
  std::vector<std::string> bundle_icons;
  Icon default_icon;
  bool page_command_interface = false;  // no page gets a command interface to the shell
};

// Builds the context; fails only when the version text is not a semantic version.
Result<Context> build_context();

// The context that run() built; valid from then on for the life of the process.
const Context& context();
void install_context(Context ctx);

// The policy as one header value: directives joined by "; ".
std::string csp_text(const std::vector<CspDirective>& csp);

// True when services.updater.pubkey is a text that is not blank.
bool has_updater_key(const nlohmann::json& services);

std::string version_text();  // the package version, "1.38.0+1"

}  // namespace quenmar
