// The web view's events, handed to the window's handlers: navigation
// decisions, page loads, title changes, new-window requests and permission
// requests. No script message handler is installed: pages have no channel
// to the shell besides what these handlers choose to read.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_window.hpp"

namespace quenmar::shell {

namespace {

ShellWindow& of(gpointer data) {
  return *static_cast<ShellWindow*>(data);
}

std::string text_or_empty(const char* text) {
  return text ? std::string(text) : std::string();
}

std::string request_address(WebKitNavigationAction* action) {
  return text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
}

std::string document_address(WebKitWebView* view) {
  return text_or_empty(webkit_web_view_get_uri(view));
}

bool allow_new_window(ShellWindow& window, const std::string& address) {
  return window.spec().on_new_window && window.spec().on_new_window(address);
}

// WebKitGTK 4.1 gives a navigation action no frame, so every navigation of
// the view (its sub-frames' included) passes the handler.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  ShellWindow& window = of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  std::string address = request_address(webkit_navigation_policy_decision_get_navigation_action(navigation));

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!allow_new_window(window, address)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The "create" signal follows; the request was answered already.
    window.approved_popup = address;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (window.spec().on_navigation && !window.spec().on_navigation(address)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void popup_ready_cb(WebKitWebView* view, gpointer) {
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void popup_close_cb(WebKitWebView* view, gpointer) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// A window the handler allowed: a plain, unlabelled window with a web view
// related to the opener, shown when the engine says it is ready.
GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  ShellWindow& window = of(data);
  std::string address = request_address(action);
  bool approved = window.approved_popup && *window.approved_popup == address;
  window.approved_popup.reset();
  if (!approved && !allow_new_window(window, address)) return nullptr;

  GtkWidget* popup_view = webkit_web_view_new_with_related_view(view);
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(popup), 800, 600);
  gtk_container_add(GTK_CONTAINER(popup), popup_view);
  g_signal_connect(popup_view, "ready-to-show", G_CALLBACK(popup_ready_cb), nullptr);
  g_signal_connect(popup_view, "close", G_CALLBACK(popup_close_cb), nullptr);
  return popup_view;
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  ShellWindow& window = of(data);
  if (!window.spec().on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED)
    window.spec().on_page_load(PageLoadEvent::Started, document_address(view));
  if (event == WEBKIT_LOAD_FINISHED)
    window.spec().on_page_load(PageLoadEvent::Finished, document_address(view));
}

void title_cb(GObject* object, GParamSpec*, gpointer data) {
  ShellWindow& window = of(data);
  if (!window.spec().on_title_changed) return;
  window.spec().on_title_changed(text_or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(object))));
}

bool microphone_allowed(ShellWindow& window, WebKitWebView* view) {
  return window.spec().on_microphone_request && window.spec().on_microphone_request(document_address(view));
}

bool is_microphone_only(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_audio_device(media) &&
         !webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_display_device(media);
}

// Only what the game needs is granted: the microphone when the window's
// handler agrees, clipboard access when the window allows scripts to use
// the clipboard, and pointer lock, which a game uses for mouse look and the
// player leaves with Escape. Everything else is denied.
gboolean permission_request_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  ShellWindow& window = of(data);
  bool allow = false;
  if (is_microphone_only(request))
    allow = microphone_allowed(window, view);
  else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    allow = window.spec().clipboard_access;
  else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
    allow = true;
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// What navigator.permissions.query() reports, kept in line with the answers
// above; names not listed get the engine's default ("prompt"). The engine
// may still show a page "prompt" for a denied camera or location, so that
// the answer cannot serve to tell users apart.
gboolean query_permission_cb(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data) {
  ShellWindow& window = of(data);
  std::string name = text_or_empty(webkit_permission_state_query_get_name(query));
  if (name == "microphone") {
    webkit_permission_state_query_finish(query, microphone_allowed(window, view)
                                                    ? WEBKIT_PERMISSION_STATE_GRANTED
                                                    : WEBKIT_PERMISSION_STATE_DENIED);
    return TRUE;
  }
  if (name == "camera" || name == "geolocation" || name == "notifications" || name == "push") {
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void connect_web_view_signals(ShellWindow& window) {
  WebKitWebView* view = window.web_view();
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), &window);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), &window);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_cb), &window);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), &window);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(query_permission_cb), &window);
}

}  // namespace quenmar::shell
