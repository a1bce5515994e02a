#include "shell/frame_rules.hpp"

#include <nlohmann/json.hpp>

namespace quenmar::shell {

namespace {

std::string escape_regex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$*+?()[]{}|\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

nlohmann::json top_frame_documents(const std::string& url_filter) {
  return {{"url-filter", url_filter}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}};
}

// The engine's expressions have no alternatives, so each host is a rule of
// its own. Canonical http and https addresses always have a "/" after the
// host and port; user information before the host is skipped, and trailing
// dots of the host are allowed.
nlohmann::json allow(const std::string& host, bool with_subdomains) {
  std::string filter = "^https?://([^/?#@]*@)?";
  if (with_subdomains) filter += "([^/?#@:]*\\.)?";
  filter += escape_regex(host) + "\\.*(:[0-9]*)?/";
  return {{"trigger", top_frame_documents(filter)}, {"action", {{"type", "ignore-previous-rules"}}}};
}

}  // namespace

std::string main_frame_rules(const HostSet& hosts) {
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"trigger", top_frame_documents("^https?://")}, {"action", {{"type", "block"}}}});
  for (const auto& host : hosts.exact) rules.push_back(allow(host, false));
  for (const auto& host : hosts.with_subdomains) rules.push_back(allow(host, true));
  return rules.dump();
}

}  // namespace quenmar::shell
