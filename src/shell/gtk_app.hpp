// The window shell's application over GTK 3 and WebKitGTK: windows by label,
// the event loop and its exit handling, and the services the builder set up.
// Every GTK call happens on the main thread; calls from other threads are
// posted to the event loop and wait for the answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/builder.hpp"
#include "shell/main_queue.hpp"
#include "shell/services.hpp"
#include "shell/single_instance.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quenmar::shell {

class ShellWindow;

struct AppServices {
  bool opener = false;
  bool updater = false;
  std::unique_ptr<DeepLinkService> deep_links;
  std::unique_ptr<InstanceServer> instance;
  SecondInstanceHandler on_second_instance;
  WindowEventHandler on_window_event;
  LocalPageServer local_pages;
};

class GtkApp final : public ShellApp {
 public:
  GtkApp(const Context& ctx, std::vector<std::string> args, std::unique_ptr<AppState> state);
  ~GtkApp() override;

  // Main thread, after gtk_init: the web context with the local scheme.
  Status init_display();
  void install_services(AppServices services);

  AppState& state() override { return *state_; }
  Status post(std::function<void()> work) override { return queue_.post(std::move(work)); }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Status create_window(WindowSpec spec) override;
  void exit(int code) override;
  void restart() override;
  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> data_dir() override;
  Status open_url(const std::string& address) override;
  Status register_deep_link_schemes() override;
  void on_deep_link(std::function<void(const std::string&)> listener) override;
  Result<std::optional<std::vector<std::string>>> current_deep_links() override;
  std::shared_ptr<Tray> get_tray(std::string_view id) override;
  Status create_tray(TraySpec spec) override;
  std::optional<Icon> default_window_icon() override;
  Result<std::unique_ptr<Updater>> make_updater() override;
  [[noreturn]] void run(RunEventHandler on_run_event) override;

  // For the windows.
  MainQueue& queue() { return queue_; }
  WebKitWebContext* web_context() { return web_context_; }
  // A window's close request; false when the listener refused it.
  bool close_requested(ShellWindow& window);
  void window_destroyed(const std::string& label);
  // Main thread: a scheme whose navigations carry commands. It is served
  // (an empty answer) so that such a navigation reaches its response,
  // where the web view names its frame; it never shows.
  void register_command_scheme(const std::string& scheme);
  // Main thread: the open window whose web view this is, if any.
  ShellWindow* window_of(WebKitWebView* view);
  // Passes new deep links to the subscribers (the deep-link service's event).
  void emit_deep_link(const std::string& payload);

 private:
  static int signal_cb(void* data);
  void request_exit(std::optional<int> code);
  void end_loop(int code);
  void second_instance(InstanceMessage message);

  const Context& ctx_;
  std::vector<std::string> args_;
  std::string executable_;
  std::unique_ptr<AppState> state_;
  MainQueue queue_;
  AppServices services_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  RunEventHandler on_run_event_;
  bool loop_ended_ = false;
  bool exit_decided_ = false;
  int exit_code_ = 0;

  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
  // Closed windows stay alive here: GTK may still deliver a late signal to
  // them, and a caller may still hold one; both then get "window is closed".
  std::vector<std::shared_ptr<ShellWindow>> closed_windows_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners_;
  std::vector<std::string> command_schemes_;
};

}  // namespace quenmar::shell
