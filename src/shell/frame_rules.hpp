// The web view's own check on the main frame's documents: a content rule
// list that stops, before its request goes out, every http or https
// document load of the main frame to a host outside a window's host set.
// Sub-frames are not affected.
#pragma once

#include <string>

#include "app.hpp"

namespace quenmar::shell {

// The rule list in the engine's content-blocker JSON form.
std::string main_frame_rules(const HostSet& hosts);

}  // namespace quenmar::shell
