// A test program on the window shell alone: one window "probe" on the
// address given as the only argument, every handler logging what it sees,
// so that the end-to-end tests can check the shell against a real web view.
//
// Handler rules: navigations to the scheme "mavocmd" are refused; new
// windows are refused and handed to the external opener; the microphone is granted. After the first finished
// load a worker thread evaluates a script through the shell, the way the
// client's threads do. With QUENMAR_PROBE_RESTART_MARK naming a file that
// does not exist yet, the first finished load creates it and restarts. With
// QUENMAR_PROBE_HIDDEN=1 the window is created hidden and shown from a
// worker thread after its first finished load, as the game window is.
#include <filesystem>
#include <fstream>
#include <thread>

#include "context.hpp"
#include "log.hpp"
#include "shell/builder.hpp"
#include "text.hpp"
#include "xdg.hpp"

using namespace quenmar;

namespace {

WindowSpec probe_spec(App& app, const std::string& address) {
  WindowSpec spec;
  spec.label = "probe";
  spec.content = WindowContent::external(address);
  spec.title = "Quenmar probe";
  spec.width = 800;
  spec.height = 500;
  spec.min_width = 640;
  spec.min_height = 400;
  spec.user_agent = "QuenmarProbe/1";
  spec.init_script = "window.__probeInit = (window.__probeInit || 0) + 1;";
  spec.clipboard_access = true;
  spec.background_throttling = false;
  spec.background = Rgba{11, 11, 13, 255};
  spec.on_navigation = [](const std::string& address) {
    bool allowed = address.rfind("mavocmd:", 0) != 0;
    log::info(log::LIB, "probe: navigation {} {}", allowed ? "allowed" : "refused", address);
    return allowed;
  };
  spec.on_page_load = [&app](PageLoadEvent event, const std::string& address) {
    bool finished = event == PageLoadEvent::Finished;
    log::info(log::LIB, "probe: load {} {}", finished ? "finished" : "started", address);
    if (!finished) return;
    if (auto mark = env_var("QUENMAR_PROBE_RESTART_MARK"); mark && !std::filesystem::exists(*mark)) {
      std::ofstream(*mark) << "restarted";
      log::info(log::LIB, "probe: restarting");
      app.restart();
      return;
    }
    std::thread([&app] {
      auto window = app.get_window("probe");
      if (window && env_var("QUENMAR_PROBE_HIDDEN") == "1" && window->show() && window->focus())
        log::info(log::LIB, "probe: shown");
      auto done = window ? window->eval("document.title = 'eval:' + (40 + 2);") : Status(err("no window"));
      log::info(log::LIB, "probe: eval from a worker: {}", done ? "queued" : done.error());
    }).detach();
  };
  spec.visible = env_var("QUENMAR_PROBE_HIDDEN") != "1";
  spec.on_new_window = [&app](const std::string& address) {
    log::info(log::LIB, "probe: new window refused {}", address);
    auto opened = app.open_url(address);
    log::info(log::LIB, "probe: opened externally: {}", opened ? "yes" : opened.error());
    return false;
  };
  spec.on_title_changed = [](const std::string& title) { log::info(log::LIB, "probe: title {}", title); };
  spec.on_microphone_request = [](const std::string& address) {
    log::info(log::LIB, "probe: microphone for {}", address);
    return true;
  };
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto ctx = build_context();
  if (!ctx) return 3;
  install_context(std::move(*ctx));
  std::string address = argv[1];

  shell::Builder builder(argc, argv);
  shell::LogSettings logs;
  logs.file_base = "quen-mar";
  logs.max_bytes = log::MAX_FILE_BYTES;
  if (auto dir = app_log_dir()) logs.directory = *dir;
  builder.single_instance([](App&, const std::vector<std::string>& args, const std::string&) {
    log::info(log::LIB, "probe: second instance {}", debug_list(args));
  });
  builder.logging(logs).external_opener();
  // The first close request and the first exit request without a code are
  // refused, the later ones allowed.
  static int close_requests = 0;
  builder.window_event_listener([](Window& window, const WindowEvent& event) {
    bool refuse = close_requests++ == 0;
    log::info(log::LIB, "probe: close of {} {}", window.label(), refuse ? "refused" : "allowed");
    if (refuse) event.prevent_close();
  });
  builder.setup([address](App& app) { return app.create_window(probe_spec(app, address)); });
  auto app = builder.build(context());
  if (!app) {
    log::error(log::LIB, "probe: {}", app.error());
    return 1;
  }
  static int exit_requests = 0;
  (*app)->run([](App&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) {
      log::info(log::LIB, "probe: exit with {}", event.code.value_or(-1));
      return;
    }
    bool refuse = !event.code && exit_requests++ == 0;
    log::info(log::LIB, "probe: exit request {}", refuse ? "refused" : "allowed");
    if (refuse) event.prevent_exit();
  });
}
