/*
 * Starts the client and decides when it may end. run builds the context on a helper thread,
 * registers the handlers with the builder and enters the event loop; setup creates the boot window
 * and begins either the update step or the launch. The exit and close handlers read the same two
 * flags in BROKER_STATE, so that while the relay is live the process stays resident and closing
 * the game window only hides it.
 */
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "assets.hpp"
#include "boot.hpp"
#include "config.hpp"
#include "context.hpp"
#include "deeplink.hpp"
#include "discord.hpp"
#include "game.hpp"
#include "log.hpp"
#include "posix_io.hpp"
#include "shell/builder.hpp"
#include "steam.hpp"
#include "text.hpp"
#include "tray.hpp"
#include "updates.hpp"
#include "xdg.hpp"

namespace quenmar {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

// A failure ends the whole process from this thread, so once the join returns the context is
// installed.
void* build_context_thread(void*) {
  auto ctx = build_context();
  if (!ctx) fatal(ctx.error());
  install_context(std::move(*ctx));
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
void build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, nullptr) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// A missing log directory does not stop the start: the reason travels in the settings instead of a
// path.
shell::LogSettings log_settings() {
  shell::LogSettings settings;
  settings.file_base = "quen-mar";
  settings.max_bytes = log::MAX_FILE_BYTES;
  if (auto dir = app_log_dir())
    settings.directory = *dir;
  else
    settings.unavailable_reason = dir.error();
  return settings;
}

// Routing works on text; an argument that is not UTF-8 is repaired rather
// than dropped, so that its position among the others stays the same.
std::vector<std::string> as_text(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) out.push_back(to_valid_utf8(arg));
  return out;
}

}  // namespace

Status setup(App& app, bool has_updater_key, const std::vector<std::string>& args) {
  log::info(log::LIB, "Quenmar {} starting; origin {}", version_text(), origin());
  setup_deep_links(app, as_text(args));
  set_tray_refresher(refresh_tray);
  init_broker(app);
  start_presence_worker();
  if (auto boot = create_boot_window(app); !boot) return boot;
  if (has_updater_key) {
    start_update_step(app);
  } else {
    log::info(log::LIB, "no updater public key in this build - skipping update check");
    // With no update step to wait for, the flag is raised here before try_launch runs.
    app.state().updates_done.exchange(true);
    try_launch(app);
  }
  return {};
}

void on_run_event(App&, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested: {
      bool quitting = BROKER_STATE.quitting.load();
      bool relay_live = BROKER_STATE.relay_live.load();
      // An exit is held back only while the relay is live, quitting is unset and the code is not
      // RESTART_CODE; a restart request passes even with the relay live.
      if (!quitting && relay_live && event.code != RESTART_CODE) {
        log::info(log::LIB, "staying resident for the Steam relay; quit from the tray icon");
        if (event.prevent_exit) event.prevent_exit();
      }
      break;
    }
    // Stopping the worker waits for this event because an ExitRequested may still be refused.
    case RunEvent::Kind::Exit:
      shutdown_presence_worker();
      break;
  }
}

void on_window_event(Window& window, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested || window.label() != "game") return;
  // Quitting, or having no live relay, lets the close go ahead; otherwise the window is hidden,
  // and presence and tray are told.
  if (BROKER_STATE.quitting.load() || !BROKER_STATE.relay_live.load()) return;
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
  send_presence(presence::Visible{false});
  refresh_tray(window.app());
}

void on_second_instance(App& app, const std::vector<std::string>& arguments, const std::string&) {
  log::info(log::LIB, "second instance: {}", debug_list(arguments));
  auto window = app.get_window("game");
  if (!window) window = app.get_window("boot");
  if (window) {
    (void)window->unminimize();
    (void)window->focus();
  }
  // Links are handled even when neither window exists.
  handle_links(app, arguments);
}

void run(int argc, char** argv) {
  ignore_write_signals();
  // This must come before context() is read below for the updater key.
  build_context_on_big_stack();
  bool updater_key = has_updater_key(context().services);
  std::vector<std::string> args(argv, argv + argc);

  shell::Builder builder(argc, argv);
  builder.single_instance(on_second_instance).logging(log_settings()).external_opener().deep_links();
  if (updater_key) builder.updater();
  builder.window_event_listener(on_window_event);
  builder.manage(std::make_unique<AppState>());
  // The lambda holds its own copies of the flag and arguments. The same flag decides both the
  // builder's updater and the update step in setup.
  builder.setup([updater_key, args](App& app) { return setup(app, updater_key, args); });
  builder.local_pages(serve_local_asset);

  auto app = builder.build(context());
  if (!app) fatal("fatal error while starting the Quenmar client: " + app.error());
  (*app)->run(on_run_event);
  std::abort();  // the compiler cannot see through the virtual call that run ends the process
}

}  // namespace quenmar
