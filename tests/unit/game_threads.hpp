// Test helpers for the game window's threads and environment switches: the
// short-lived threads are captured and run by the test, their sleeps are
// recorded instead of waited, and environment variables are restored.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "game.hpp"

namespace quenmar::testing {

class ThreadCapture {
 public:
  ThreadCapture() : saved_(thread_hooks()) {
    thread_hooks().spawn = [this](std::function<void()> body) { started.push_back(std::move(body)); };
    thread_hooks().sleep = [this](std::chrono::nanoseconds d) { sleeps.push_back(d); };
  }
  ~ThreadCapture() { thread_hooks() = saved_; }
  ThreadCapture(const ThreadCapture&) = delete;
  ThreadCapture& operator=(const ThreadCapture&) = delete;

  // Runs the oldest started thread's body; false when none is waiting.
  bool run_next() {
    if (started.empty()) return false;
    auto body = std::move(started.front());
    started.erase(started.begin());
    body();
    return true;
  }

  // Runs started threads and posted work until neither is left, up to a bound.
  void settle(FakeApp& app, int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      bool ran = run_next();
      ran = app.run_posted() > 0 || ran;
      if (!ran) return;
    }
  }

  std::vector<std::function<void()>> started;
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  ThreadHooks saved_;
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quenmar::testing
