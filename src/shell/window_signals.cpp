// The top-level window's own events: close requests, destruction, state
// changes and the window-manager functions it asks for.
#include <gtk/gtk.h>

#include "shell/gtk_app.hpp"
#include "shell/web_window.hpp"

namespace quenmar::shell {

namespace {

gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return window->shell().close_requested(*window) ? FALSE : TRUE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  window->detach();
  window->shell().window_destroyed(window->label());
}

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    static_cast<ShellWindow*>(data)->fullscreen_changed();
  return FALSE;
}

// The minimise and maximise flags are requests to the window manager, made
// once the window has its GDK window.
void realize_cb(GtkWidget* widget, gpointer data) {
  const WindowSpec& spec = static_cast<ShellWindow*>(data)->spec();
  if (spec.minimizable && spec.maximizable) return;
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (spec.resizable) functions |= GDK_FUNC_RESIZE;
  if (spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (spec.maximizable && spec.resizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

}  // namespace

void connect_window_signals(ShellWindow& window) {
  GtkWidget* w = window.gtk_window();
  g_signal_connect(w, "delete-event", G_CALLBACK(delete_event_cb), &window);
  g_signal_connect(w, "destroy", G_CALLBACK(destroy_cb), &window);
  g_signal_connect(w, "window-state-event", G_CALLBACK(window_state_cb), &window);
  g_signal_connect(w, "realize", G_CALLBACK(realize_cb), &window);
}

}  // namespace quenmar::shell
