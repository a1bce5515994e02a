// The client's entry and life cycle: start-up, the setup step, and the
// handlers of exit requests, window close requests and second launches.
#pragma once

#include <string>
#include <vector>

#include "app.hpp"
#include "result.hpp"

namespace quenmar {

[[noreturn]] void run(int argc, char** argv);

// Runs on the main thread before the event loop. `args` is the command line,
// program path first.
Status setup(App& app, bool has_updater_key, const std::vector<std::string>& args);

void on_run_event(App& app, RunEvent& event);
void on_window_event(Window& window, const WindowEvent& event);
void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::string& directory);

}  // namespace quenmar
