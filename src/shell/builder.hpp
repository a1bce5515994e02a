// Building the window shell's application: its services, the managed state,
// the window-event listener and the setup step, then the event loop.
//
// This header is what the client's start-up sees of the shell; it carries no
// GTK or WebKit types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "assets.hpp"
#include "context.hpp"
#include "result.hpp"
#include "state.hpp"

namespace quenmar::shell {

using SecondInstanceHandler =
    std::function<void(App& app, const std::vector<std::string>& arguments, const std::string& directory)>;
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;
using SetupStep = std::function<Status(App& app)>;
// Answers a request of the local scheme by the path of its address.
using LocalPageServer = std::function<AssetResponse(std::string_view path)>;

struct LogSettings {
  // Where the log file goes; none, with the reason, when no data home exists.
  std::optional<std::filesystem::path> directory;
  std::string unavailable_reason;
  std::string file_base;  // the service adds ".log"
  std::uintmax_t max_bytes = 0;
};

// The built application; running it never returns.
class ShellApp : public App {
 public:
  // Runs the event loop until an exit; then delivers the Exit event and
  // ends the process with the exit code (or starts the client anew after a
  // restart).
  [[noreturn]] virtual void run(RunEventHandler on_run_event) = 0;
};

class Builder {
 public:
  // The command line as the process got it; it is handed to a running
  // client by the single-instance service and reused by a restart.
  Builder(int argc, char** argv);
  ~Builder();

  Builder& single_instance(SecondInstanceHandler handler);
  Builder& logging(LogSettings settings);
  Builder& external_opener();
  Builder& deep_links();
  Builder& updater();
  Builder& window_event_listener(WindowEventHandler handler);
  Builder& manage(std::unique_ptr<AppState> state);
  Builder& setup(SetupStep step);
  // The pages of LOCAL_SCHEME, served to every window.
  Builder& local_pages(LocalPageServer server);

  // Initialises the services in the order they were registered, opens the
  // display, then runs the setup step. A second launch of a client that
  // already runs ends here, with status 0, after handing its arguments over.
  Result<std::unique_ptr<ShellApp>> build(const Context& ctx);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace quenmar::shell
