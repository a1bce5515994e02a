#include "shell/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which would rename the client's own type.
#undef Status
#endif

#include <fmt/format.h>

#include "context.hpp"
#include "log.hpp"
#include "shell/desktop.hpp"
#include "shell/frame_rules.hpp"
#include "shell/gtk_app.hpp"

namespace quenmar::shell {

namespace {

Error window_closed() {
  return err("window is closed");
}

// Page-hiding throttles that a game running in a hidden or covered window
// must not suffer. They are engine features by name; a name this engine
// does not know is skipped.
constexpr const char* THROTTLING_FEATURES[] = {"HiddenPageDOMTimerThrottling",
                                               "HiddenPageCSSAnimationSuspension"};

// Walks all of the engine's features and switches off those whose identifier is in the list. The
// features belong to the list, so it is released only after the loop.
void disable_background_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const char* name : THROTTLING_FEATURES)
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// Keyboard zoom and file drops need no setting here: this web view has no
// zoom shortcuts of its own, and the shell adds no drop handler, so drops
// reach the page.
WebKitSettings* make_settings(const WindowSpec& spec) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, spec.clipboard_access);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Turned on here only when there is a handler to decide the microphone requests that capture
  // leads to.
  if (spec.on_microphone_request) webkit_settings_set_enable_media_stream(settings, TRUE);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  if (!spec.background_throttling) disable_background_throttling(settings);
  return settings;
}

// The script is put into the top frame of each document the view loads, before the page's own
// scripts run; sub-frames do not get it. The two null lists mean that no address is singled out or
// excluded.
WebKitUserContentManager* make_content(const WindowSpec& spec) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (spec.init_script) {
    WebKitUserScript* script =
        webkit_user_script_new(spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(script);
  }
  return content;
}

// Colours both layers: the view, which shows behind the page, and the window around it. GdkRGBA
// wants every channel from 0 to 1, while CSS takes red, green and blue from 0 to 255 and only
// alpha from 0 to 1. An alpha of 128 becomes 128 / 255, written as 0.502 in the CSS.
void apply_background(GtkWidget* window, WebKitWebView* view, const Rgba& colour) {
  GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", colour.r, colour.g,
                                colour.b, colour.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void apply_geometry(GtkWidget* window, WebKitWebView* view, const WindowSpec& spec) {
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (!spec.resizable) {
    // A window that cannot be resized takes its content's size request.
    gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  if (spec.min_width || spec.min_height) {
    GdkGeometry geometry{};
    // With -1 GTK falls back to the window's own size request. A spec with only min_width 800
    // gives 800 and -1, which leaves the height without an extra limit.
    geometry.min_width = spec.min_width.value_or(-1);
    geometry.min_height = spec.min_height.value_or(-1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
}

// Gives the timestamp of the input event being handled, or GDK_CURRENT_TIME when there is none and
// the window is not a realized X11 window.
guint32 event_time(GtkWidget* window) {
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  // Without an input event to go by, the X server's own time keeps a window
  // manager from refusing the request as focus stealing.
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#else
  (void)window;
#endif
  return time;
}

}  // namespace

ShellWindow::ShellWindow(GtkApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}

ShellWindow::~ShellWindow() = default;

App& ShellWindow::app() {
  return app_;
}

Status ShellWindow::build() {
  WebKitSettings* settings = make_settings(spec_);
  WebKitUserContentManager* content = make_content(spec_);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "settings",
                                       settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  apply_geometry(window_, view_, spec_);
  if (spec_.background) apply_background(window_, view_, *spec_.background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  connect_window_signals(*this);
  connect_web_view_signals(*this);

  if (spec_.fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
    fullscreen_requested_ = true;
  }
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec_.visible) gtk_widget_show(window_);

  if (spec_.on_frame_navigation)
    learn_frames();
  else
    start_loading();
  return {};
}

void ShellWindow::start_loading() {
  started_ = true;
  if (start_override_)
    load(*start_override_);
  else if (spec_.content.kind == WindowContent::Kind::Local)
    load(local_address(spec_.content.value));
  else
    load(spec_.content.value.empty() ? "about:blank" : spec_.content.value);
}

void ShellWindow::load(const std::string& address) {
  main_frame.shell_load = address;
  main_frame.shell_load_started = false;
  webkit_web_view_load_uri(view_, address.c_str());
}

namespace {

struct RulesReady {
  std::weak_ptr<bool> alive;
  ShellWindow* window;
};

void rules_saved_cb(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesReady> ready(static_cast<RulesReady*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (ready->alive.expired()) {
    if (filter) webkit_user_content_filter_unref(filter);
    if (error) g_error_free(error);
    return;
  }
  ShellWindow& window = *ready->window;
  if (filter) {
    if (window.web_view()) {
      webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(window.web_view()),
                                             filter);
      window.main_frame.frames_known = true;
    }
    webkit_user_content_filter_unref(filter);
  } else {
    // Without the rules the main frame could not be stopped before an
    // off-site request, so every navigation is judged as the main frame's.
    log::error(log::LIB,
               "window {}: cannot tell its frames apart ({}); every navigation is judged as the main frame's",
               window.label(), error ? error->message : "no filter");
  }
  if (error) g_error_free(error);
  window.frames_ready();
}

}  // namespace

// The engine compiles the rules into a store of its own before they take
// effect; the first load waits for them, so that no main-frame document is
// ever loaded unchecked.
void ShellWindow::learn_frames() {
  app_.register_command_scheme(spec_.command_scheme);
  std::string rules = main_frame_rules(spec_.main_frame_hosts);
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / IDENTIFIER / "webkit" / "rules";
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  auto* ready = new RulesReady{alive_, this};
  std::string id = "main-frame-" + spec_.label;
  webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, rules_saved_cb, ready);
  g_bytes_unref(source);
  g_object_unref(store);
}

void ShellWindow::frames_ready() {
  if (view_) start_loading();
}

// Only forgets the pointers and destroys nothing. It belongs on the main thread, where the queued
// requests test them.
void ShellWindow::detach() {
  window_ = nullptr;
  view_ = nullptr;
}

// From here on is_fullscreen reads the real window state again.
void ShellWindow::fullscreen_changed() {
  fullscreen_requested_.reset();
}

Status ShellWindow::on_main(const std::function<Status()>& work) {
  return app_.queue().call<Status>(work, loop_gone());
}

Status ShellWindow::with_window(const std::function<void(GtkWidget*)>& work) {
  // The work is captured by reference, which relies on the caller waiting until it has run. The
  // null test is made inside the queued call, since the window may close before its turn comes.
  return on_main([this, &work]() -> Status {
    if (!window_) return window_closed();
    work(window_);
    return {};
  });
}

Status ShellWindow::show() {
  return with_window([](GtkWidget* w) { gtk_widget_show(w); });
}

Status ShellWindow::hide() {
  return with_window([](GtkWidget* w) { gtk_widget_hide(w); });
}

// A hidden window stays hidden: showing it is a separate request, so that
// whoever hid it (the tray) also decides when it comes back.
Status ShellWindow::focus() {
  return with_window([](GtkWidget* w) {
    if (gtk_widget_get_visible(w)) gtk_window_present_with_time(GTK_WINDOW(w), event_time(w));
  });
}

Status ShellWindow::minimize() {
  return with_window([](GtkWidget* w) { gtk_window_iconify(GTK_WINDOW(w)); });
}

Status ShellWindow::unminimize() {
  return with_window([](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}

// Destroys the window outright, so no delete-event is raised that could refuse it. The pointers
// are not cleared here; detach must do that before another request runs.
Status ShellWindow::close() {
  return with_window([](GtkWidget* w) { gtk_widget_destroy(w); });
}

// Hands the move over to the window manager, as if the primary button had been pressed at the
// pointer's present position. The coordinates are relative to the screen's root, as
// gtk_window_begin_move_drag expects.
Status ShellWindow::start_dragging() {
  return on_main([this]() -> Status {
    if (!window_) return window_closed();
    if (!gtk_widget_get_visible(window_)) return err("the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err("no pointer to drag with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, event_time(window_));
    return {};
  });
}

Result<bool> ShellWindow::is_fullscreen() {
  return app_.queue().call<Result<bool>>(
      [this]() -> Result<bool> {
        if (!window_) return window_closed();
        // A pending request wins over the window state: right after set_fullscreen(true) this
        // answers true, although the window system may not have set the flag yet.
        if (fullscreen_requested_) return *fullscreen_requested_;
        GdkWindow* gdk_window = gtk_widget_get_window(window_);
        // A window that was never realized has no GdkWindow and so no state to read.
        if (!gdk_window) return false;
        return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      },
      loop_gone());
}

Status ShellWindow::set_fullscreen(bool on) {
  return with_window([this, on](GtkWidget* w) {
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(w));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w));
    fullscreen_requested_ = on;
  });
}

Result<std::string> ShellWindow::url() {
  return app_.queue().call<Result<std::string>>(
      [this]() -> Result<std::string> {
        if (!view_) return window_closed();
        const char* uri = webkit_web_view_get_uri(view_);
        // The view has no address until something has been loaded into it.
        if (!uri) return err("the window shows no document");
        return std::string(uri);
      },
      loop_gone());
}

Status ShellWindow::navigate(const std::string& address) {
  return on_main([this, address]() -> Status {
    if (!view_) return window_closed();
    if (!started_)
      start_override_ = address;
    else
      load(address);
    return {};
  });
}

Result<CommittedDocument> ShellWindow::committed_document() {
  return app_.queue().call<Result<CommittedDocument>>(
      [this]() -> Result<CommittedDocument> {
        if (!view_) return window_closed();
        if (!main_frame.committed) return err("no document has committed");
        return *main_frame.committed;
      },
      loop_gone());
}

std::string ShellWindow::committed_address() const {
  return main_frame.committed ? main_frame.committed->address : std::string();
}

namespace {

// The script's result is never read. WebKit still hands every result that
// it can copy back to this process, and copying it in starts a JavaScript
// engine here (several MiB, kept for the life of the process) just to hold
// that one value. A function cannot be copied, so a script whose last value
// is one comes back as a bare error and no engine starts.
std::string without_result(const std::string& script) {
  return script + "\n;(() => {});";
}

}  // namespace

Status ShellWindow::eval(const std::string& script) {
  return on_main([this, script]() -> Status {
    if (!view_) return window_closed();
    const std::string run = without_result(script);
    webkit_web_view_evaluate_javascript(view_, run.c_str(), static_cast<gssize>(run.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

}  // namespace quenmar::shell
