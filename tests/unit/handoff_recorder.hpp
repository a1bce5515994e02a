// Puts recorders in place of what the command table hands on to other
// modules (browser, launch gate, tray, Steam link, presence), and puts the
// real ones back when it goes out of scope.
#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge.hpp"

namespace quenmar::testing {

// Replaces hooks in the process-wide table from command_handoffs() with lambdas that each append
// one line to calls, so a test can check which hand-offs were made, with what argument and in what
// order. The lambdas capture this, so the recorder must stay alive and in place while the table is
// in use. Its destructor disconnects them.
class HandoffRecorder {
 public:
  HandoffRecorder() {
    auto& h = command_handoffs();
    h.open_external = [this](App&, std::string_view url) {
      calls.push_back("open_external " + std::string(url));
    };
    h.try_launch = [this](App&) { calls.push_back("try_launch"); };
    h.refresh_tray = [this](App&) { calls.push_back("refresh_tray"); };
    h.accept_pairing_token = [this](App&, const std::string& t) {
      calls.push_back("accept_pairing_token " + t);
    };
    h.send_to_broker = [this](const std::string& d) { calls.push_back("send_to_broker " + d); };
    h.set_page_card = [this](std::string_view p) { calls.push_back("set_page_card " + std::string(p)); };
    h.send_presence = [this](PresenceMsg m) { calls.push_back("send_presence " + describe(m)); };
  }
  // Assigns the defaults, not a saved copy: hooks changed before construction are not brought
  // back, and of two recorders alive together the first to go disconnects the other.
  ~HandoffRecorder() { command_handoffs() = default_command_handoffs(); }
  HandoffRecorder(const HandoffRecorder&) = delete;
  HandoffRecorder& operator=(const HandoffRecorder&) = delete;

  std::vector<std::string> calls;

 private:
  // Only Visible has its value written out; the other messages are recorded by kind alone, and an
  // alternative not named here becomes "?".
  static std::string describe(const PresenceMsg& m) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, presence::Visible>)
            return v.visible ? "Visible(true)" : "Visible(false)";
          if constexpr (std::is_same_v<T, presence::Clear>) return "Clear";
          if constexpr (std::is_same_v<T, presence::Resume>) return "Resume";
          if constexpr (std::is_same_v<T, presence::PageCard>) return "PageCard";
          if constexpr (std::is_same_v<T, presence::RouteCard>) return "RouteCard";
          if constexpr (std::is_same_v<T, presence::Shutdown>) return "Shutdown";
          return "?";
        },
        m);
  }
};

}  // namespace quenmar::testing
