// Threads that run on their own for the rest of the client's life.
#pragma once

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "log.hpp"

namespace quenmar {

// The client cannot go on without its threads, so a failure to start one
// ends it; the record names the module that needed the thread.
template <class F>
void spawn_detached(std::string_view target, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    log::error(target, "failed to start a thread: {}", e.what());
    std::abort();
  }
}

}  // namespace quenmar
