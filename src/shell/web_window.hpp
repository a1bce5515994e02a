// One labelled top-level window holding one web view.
#pragma once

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

 private:
  Status on_main(const std::function<Status()>& work);
  Status with_window(const std::function<void(GtkWidget*)>& work);

  GtkApp& app_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The state asked for last, until the window manager confirms it.
  std::optional<bool> fullscreen_requested_;
};

// The web view's handlers (navigation, loads, titles, new windows,
// permissions), connected by build().
void connect_web_view_signals(ShellWindow& window);
// The window's own handlers (close requests, destruction, state changes).
void connect_window_signals(ShellWindow& window);

}  // namespace quenmar::shell
