// One labelled top-level window holding one web view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quenmar::shell {

class GtkApp;

class ShellWindow final : public Window {
 public:
  ShellWindow(GtkApp& app, WindowSpec spec);
  ~ShellWindow() override;

  // Main thread: builds the window and its web view and starts the load.
  Status build();
  // Main thread: the GTK window is being destroyed; the handle stays, inert.
  void detach();

  std::string label() const override { return spec_.label; }
  App& app() override;

  Status show() override;
  Status hide() override;
  Status focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool on) override;
  Result<std::string> url() override;
  Result<CommittedDocument> committed_document() override;
  Status navigate(const std::string& address) override;
  Status eval(const std::string& script) override;

  // Used by the GTK callbacks of this window.
  const WindowSpec& spec() const { return spec_; }
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  GtkApp& shell() { return app_; }
  // The window manager changed the fullscreen state; it is read from the window again.
  void fullscreen_changed();
  std::optional<std::string> approved_popup;  // a new window the handler allowed, by address

  // The main frame's loads, as its signals report them (main thread only).
  struct MainFrame {
    // The web view tells this window's frames apart: its host rules are in place.
    bool frames_known = false;
    // STARTED until COMMITTED or FINISHED: the address the web view reports
    // is then the load's, not the document's.
    bool loading = false;
    // The shell itself stopped the load under way; its end is not reported.
    bool stopped_by_policy = false;
    // A load the shell started, and whether its STARTED has been seen.
    std::optional<std::string> shell_load;
    bool shell_load_started = false;
    std::optional<CommittedDocument> committed;
    std::uint64_t commits = 0;
  } main_frame;
  // The host rules are compiled (or could not be): the first load starts.
  void frames_ready();
  // The committed document's address, empty when there is none.
  std::string committed_address() const;

 private:
  Status on_main(const std::function<Status()>& work);
  void learn_frames();
  // Set while the window lives, for callbacks that may outlast it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  void start_loading();
  void load(const std::string& address);
  Status with_window(const std::function<void(GtkWidget*)>& work);

  GtkApp& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The state asked for last, until the window manager confirms it.
  std::optional<bool> fullscreen_requested_;
  // The first load waits for the host rules; navigate() before it replaces it.
  bool started_ = false;
  std::optional<std::string> start_override_;
};

// The web view's handlers (navigation, loads, titles, new windows,
// permissions), connected by build().
void connect_web_view_signals(ShellWindow& window);
// The window's own handlers (close requests, destruction, state changes).
void connect_window_signals(ShellWindow& window);

}  // namespace quenmar::shell
