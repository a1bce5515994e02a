#include "shell/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "leak_check.hpp"
#include "log.hpp"
#include "shell/desktop.hpp"
#include "shell/web_window.hpp"
#include "xdg.hpp"

namespace quenmar::shell {

namespace {

// Asked at start, before any update can replace the files: the path of the
// program that a restart starts (the launcher when packaged, else the client).
std::string restart_program_text() {
  auto program = restart_program();
  return program ? program->string() : std::string("/proc/self/exe");
}

void command_request_cb(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* empty = g_memory_input_stream_new();
  webkit_uri_scheme_request_finish(request, empty, 0, "text/plain");
  g_object_unref(empty);
}

// Downloads are the window's to decide: one that it does not let through
// is cancelled before any file is written. The attachments of responses are
// refused while their frame is known (the navigation policy); a download
// that reaches this point names no frame, so it is reported as no
// document's.
void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<GtkApp*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  ShellWindow* window = view ? app.window_of(view) : nullptr;
  if (!window || !window->spec().on_download) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  webkit_download_cancel(download);
  window->spec().on_download(uri ? uri : "", std::nullopt);
}

}  // namespace

// The context is held by reference and must outlive the app. The program path found here is only
// the fallback for run, which looks it up again before a restart.
GtkApp::GtkApp(const Context& ctx, std::vector<std::string> args, std::unique_ptr<AppState> state)
    : ctx_(ctx), args_(std::move(args)), executable_(restart_program_text()), state_(std::move(state)) {}

GtkApp::~GtkApp() = default;

void GtkApp::install_services(AppServices services) {
  services_ = std::move(services);
  if (services_.instance)
    services_.instance->start([this](InstanceMessage message) { second_instance(std::move(message)); });
  // A termination signal ends the loop as a quit does, so that the exit
  // handling runs; it is not an exit request and cannot be refused.
  g_unix_signal_add(SIGTERM, signal_cb, this);
  g_unix_signal_add(SIGINT, signal_cb, this);
}

Status GtkApp::init_display() {
  web_context_ = make_web_context();
  if (!web_context_) return err("cannot create the web context");
  register_local_scheme(web_context_, &services_.local_pages);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(download_started_cb), this);
  set_default_icon(ctx_.default_icon);
  return {};
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  std::string key(label);
  return queue_.call<std::shared_ptr<Window>>(
      [this, key]() -> std::shared_ptr<Window> {
        auto it = windows_.find(key);
        return it == windows_.end() ? nullptr : it->second;
      },
      nullptr);
}

Status GtkApp::create_window(WindowSpec spec) {
  // The shared pointer keeps the posted work copyable and lets the spec be moved out inside it.
  // Once ShellWindow has taken the spec, the label is read from the window instead.
  auto shared = std::make_shared<WindowSpec>(std::move(spec));
  return queue_.call<Status>(
      [this, shared]() -> Status {
        if (windows_.count(shared->label))
          return err("a window labelled " + shared->label + " already exists");
        if (!web_context_) return err("the display is not open");
        auto window = std::make_shared<ShellWindow>(*this, std::move(*shared));
        // The window is listed before it is built, so a label lookup during build already finds
        // it; a failed build takes it out again and frees the label.
        windows_[window->label()] = window;
        if (auto built = window->build(); !built) {
          windows_.erase(window->label());
          return built;
        }
        return {};
      },
      loop_gone());
}

void GtkApp::register_command_scheme(const std::string& scheme) {
  if (scheme.empty() || !web_context_) return;
  for (const auto& known : command_schemes_)
    if (known == scheme) return;
  command_schemes_.push_back(scheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), command_request_cb, nullptr, nullptr);
}

ShellWindow* GtkApp::window_of(WebKitWebView* view) {
  for (auto& [label, window] : windows_)
    if (window->web_view() == view) return window.get();
  return nullptr;
}

void GtkApp::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The window is stored before it is erased, so its last reference cannot vanish while one of its
  // own methods is calling this.
  closed_windows_.push_back(it->second);
  windows_.erase(it);
  // With no window left the application asks to exit, without a code; the
  // run-event handler may refuse, for example to stay in the tray.
  if (windows_.empty() && !loop_ended_) request_exit(std::nullopt);
}

bool GtkApp::close_requested(ShellWindow& window) {
  if (!services_.on_window_event) return true;
  // The flag is shared so that a handler may keep prevent_close past this call without a dangling
  // reference. Only a refusal made before the handler returns counts.
  auto refused = std::make_shared<bool>(false);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.prevent_close = [refused] { *refused = true; };
  services_.on_window_event(window, event);
  return !*refused;
}

void GtkApp::exit(int code) {
  if (!post([this, code] { request_exit(code); }))
    log::warn(log::LIB, "exit request dropped: the event loop has ended");
}

void GtkApp::restart() {
  exit(RESTART_CODE);
}

void GtkApp::request_exit(std::optional<int> code) {
  if (loop_ended_ || exit_decided_) return;
  auto refused = std::make_shared<bool>(false);
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  event.prevent_exit = [refused] { *refused = true; };
  if (on_run_event_) on_run_event_(*this, event);
  // A request without a code, as when the last window closes, ends with 0; exit(3) ends with 3.
  // After a refusal nothing has changed, so a later request asks again.
  if (!*refused) end_loop(code.value_or(0));
}

void GtkApp::end_loop(int code) {
  // The first decision wins, so a later code cannot replace it. Before run there is no loop to
  // quit; run then sees exit_decided_ and skips the loop.
  if (exit_decided_) return;
  exit_decided_ = true;
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

int GtkApp::signal_cb(void* data) {
  static_cast<GtkApp*>(data)->end_loop(0);
  // The source stays installed, so a repeated signal lands here again, where end_loop ignores it.
  return G_SOURCE_CONTINUE;
}

void GtkApp::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  if (!exit_decided_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  // Set before the Exit event, so an exit or restart called by its handler can no longer change
  // exit_code_.
  loop_ended_ = true;
  queue_.close();
  RunEvent event;
  event.kind = RunEvent::Kind::Exit;
  event.code = exit_code_;
  if (on_run_event_) on_run_event_(*this, event);
  // After an update the launcher (or client) at the same path is the new
  // version, so the restart asks again which program to start.
  if (exit_code_ == RESTART_CODE) {
    auto program = restart_program();
    restart_process(program ? program->string() : executable_, args_);
  }
  // _exit does not flush the standard streams, so it is done by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  check_leaks_before_exit();
  // Ending without static destructors: WebKit and worker threads may still
  // run, and nothing is left to flush.
  ::_exit(exit_code_);
}

void GtkApp::second_instance(InstanceMessage message) {
  if (services_.on_second_instance) services_.on_second_instance(*this, message.args, message.cwd);
}

Result<std::filesystem::path> GtkApp::config_dir() {
  return app_config_dir();
}
Result<std::filesystem::path> GtkApp::data_dir() {
  return app_data_dir();
}

Status GtkApp::open_url(const std::string& address) {
  if (!services_.opener) return err("the external opener is not registered");
  return queue_.call<Status>([address] { return open_with_desktop(address); }, loop_gone());
}

Status GtkApp::register_deep_link_schemes() {
  if (!services_.deep_links) return err("the deep-link service is not registered");
  return services_.deep_links->register_schemes();
}

void GtkApp::on_deep_link(std::function<void(const std::string&)> listener) {
  auto shared = std::make_shared<std::function<void(const std::string&)>>(std::move(listener));
  // The result of post is not used: a listener added after the loop has ended is dropped silently.
  post([this, shared] { deep_link_listeners_.push_back(std::move(*shared)); });
}

void GtkApp::emit_deep_link(const std::string& payload) {
  for (auto& listener : deep_link_listeners_) listener(payload);
}

Result<std::optional<std::vector<std::string>>> GtkApp::current_deep_links() {
  if (!services_.deep_links) return err("the deep-link service is not registered");
  return services_.deep_links->current_links();
}

std::shared_ptr<Tray> GtkApp::get_tray(std::string_view id) {
  std::string key(id);
  return queue_.call<std::shared_ptr<Tray>>(
      [this, key]() -> std::shared_ptr<Tray> {
        auto it = trays_.find(key);
        return it == trays_.end() ? nullptr : it->second;
      },
      nullptr);
}

Status GtkApp::create_tray(TraySpec spec) {
  auto shared = std::make_shared<TraySpec>(std::move(spec));
  return queue_.call<Status>(
      [this, shared]() -> Status {
        // The id is copied before the spec is moved away. Unlike a window label, an id in use is
        // not refused: the new tray takes the old one's place.
        std::string id = shared->id;
        auto tray = create_tray_backend(std::move(*shared));
        if (!tray) return err(tray.error());
        trays_[id] = *tray;
        return {};
      },
      loop_gone());
}

std::optional<Icon> GtkApp::default_window_icon() {
  if (ctx_.default_icon.rgba.empty()) return std::nullopt;
  return ctx_.default_icon;
}

Result<std::unique_ptr<Updater>> GtkApp::make_updater() {
  if (!services_.updater) return err("the updater is not registered");
  return make_update_service(ctx_);
}

}  // namespace quenmar::shell
