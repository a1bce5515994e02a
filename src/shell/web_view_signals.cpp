// The web view's events, handed to the window's handlers: navigation
// decisions, page loads, title changes, new-window requests and permission
// requests. No script message handler is installed: pages have no channel
// to the shell besides what these handlers choose to read.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "log.hpp"
#include "shell/web_window.hpp"
#include "url.hpp"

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

bool is_command(const ShellWindow& window, const std::string& address) {
  const std::string& scheme = window.spec().command_scheme;
  if (scheme.empty()) return false;
  // The peeked scheme is lower case and interned; it is not freed.
  const char* found = g_uri_peek_scheme(address.c_str());
  return found && scheme == found;
}

gboolean decided(WebKitPolicyDecision* decision, bool use) {
  if (use)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The main frame is stopped by the shell: that load's end is not a page load.
gboolean stop_main_frame(ShellWindow& window, WebKitPolicyDecision* decision) {
  window.main_frame.stopped_by_policy = true;
  return decided(decision, false);
}

// A navigation within the main frame's committed document: its address
// with another fragment (a "#" link, a script setting location.hash). Such a
// navigation has no response, so it is the main frame's to judge here. A
// frame that shows the same address and changes its own fragment looks the
// same; it asks nothing that the document's own address would not.
bool is_fragment_of_document(const ShellWindow& window, const std::string& address) {
  const auto& committed = window.main_frame.committed;
  const std::size_t hash = address.find('#');
  if (!committed || hash == std::string::npos) return false;
  const std::string& document = committed->address;
  return address.compare(0, hash, document, 0, document.find('#')) == 0;
}

// WebKitGTK 4.1 gives a navigation action no frame, so every navigation of
// the view, its sub-frames' included, passes here. A window that tells its
// frames apart lets a navigation start under the rule for any frame and
// puts the main frame's to on_navigation once the first response shows
// whose it is. That rule refuses the command scheme, whichever frame asks,
// so that a command navigation never loads, redirects included.
gboolean decide_navigation(ShellWindow& window, WebKitPolicyDecision* decision, const std::string& address) {
  const WindowSpec& spec = window.spec();
  bool allowed = true;
  if (!window.main_frame.frames_known || is_fragment_of_document(window, address))
    allowed = !spec.on_navigation || spec.on_navigation(address);
  else
    allowed = spec.on_frame_navigation(address);
  if (allowed) return FALSE;
  // A load of the shell's that never starts leaves the document it had.
  if (window.main_frame.shell_load == address) window.main_frame.shell_load.reset();
  return decided(decision, false);
}

// What the engine would save rather than show: an attachment.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// A download is decided while its frame is still known: the main frame's
// own goes to on_download with the committed document, a frame's without
// one. Neither is saved.
gboolean refuse_download(ShellWindow& window, WebKitPolicyDecision* decision, const std::string& address,
                         bool main) {
  const WindowSpec& spec = window.spec();
  if (spec.on_download)
    spec.on_download(address, main ? std::optional<std::string>(window.committed_address()) : std::nullopt);
  return main ? stop_main_frame(window, decision) : decided(decision, false);
}

// Navigations to the command scheme are refused before they start; a load
// of it that reaches a response all the same ends here, in every frame.
gboolean decide_response(ShellWindow& window, WebKitPolicyDecision* decision) {
  if (!window.main_frame.frames_known) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  std::string address =
      text_or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
  const bool main = webkit_response_policy_decision_is_main_frame_main_resource(response);
  const WindowSpec& spec = window.spec();
  if (is_command(window, address)) {
    if (!main) {
      spec.on_frame_navigation(address);
      return decided(decision, false);
    }
    if (spec.on_navigation) spec.on_navigation(address);
    return stop_main_frame(window, decision);
  }
  if (main && spec.on_navigation && !spec.on_navigation(address)) return stop_main_frame(window, decision);
  if (spec.on_download && is_attachment(webkit_response_policy_decision_get_response(response)))
    return refuse_download(window, decision, address, main);
  // The engine's own choice follows: show the document, or download it.
  return FALSE;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  ShellWindow& window = of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(window, decision);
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
  return decide_navigation(window, decision, address);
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

// The engine's code for a load that a content rule stopped; it has no
// public name in WebKitGTK 4.1.
constexpr int BLOCKED_BY_CONTENT_RULE = 104;

// A main-frame document that the host rules stopped before its request went
// out: the navigation is the main frame's, and on_navigation decides what
// becomes of it. No error page replaces the document that stays.
gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  ShellWindow& window = of(data);
  if (!window.main_frame.frames_known || !error) return FALSE;
  if (error->domain == WEBKIT_POLICY_ERROR && error->code == BLOCKED_BY_CONTENT_RULE) {
    window.main_frame.stopped_by_policy = true;
    const WindowSpec& spec = window.spec();
    if (spec.on_navigation && spec.on_navigation(text_or_empty(failing_uri)))
      log::warn(log::LIB, "window {}: the web view stopped a main-frame load that was allowed: {}",
                window.label(), text_or_empty(failing_uri));
    return TRUE;
  }
  // A redirect that the navigation rule refused (one to the command scheme)
  // ends the load it belonged to; the document shown stays, and the end of
  // that load is no page load.
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    window.main_frame.stopped_by_policy = true;
    return TRUE;
  }
  return window.main_frame.stopped_by_policy;
}

void report_load(ShellWindow& window, PageLoadEvent event, WebKitWebView* view) {
  if (window.spec().on_page_load) window.spec().on_page_load(event, document_address(view));
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  ShellWindow& window = of(data);
  auto& frame = window.main_frame;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      frame.loading = true;
      frame.stopped_by_policy = false;
      if (frame.shell_load) frame.shell_load_started = true;
      report_load(window, PageLoadEvent::Started, view);
      break;
    case WEBKIT_LOAD_REDIRECTED: break;
    case WEBKIT_LOAD_COMMITTED:
      frame.loading = false;
      frame.shell_load.reset();
      frame.committed = CommittedDocument{document_address(view), ++frame.commits};
      break;
    case WEBKIT_LOAD_FINISHED:
      frame.loading = false;
      if (frame.shell_load && frame.shell_load_started) frame.shell_load.reset();
      if (frame.stopped_by_policy) {
        frame.stopped_by_policy = false;
        break;
      }
      report_load(window, PageLoadEvent::Finished, view);
      break;
  }
}

bool same_origin(const std::string& a, const std::string& b) {
  auto x = Url::parse(a);
  auto y = Url::parse(b);
  return x && y && x->scheme() == y->scheme() && x->host() == y->host() && x->port() == y->port();
}

// Between loads the address changes only within the document: a fragment
// or a history entry, which never leaves its origin.
void uri_cb(GObject* object, GParamSpec*, gpointer data) {
  ShellWindow& window = of(data);
  auto& frame = window.main_frame;
  if (frame.loading || frame.shell_load || !frame.committed) return;
  std::string address = document_address(WEBKIT_WEB_VIEW(object));
  if (same_origin(address, frame.committed->address)) frame.committed->address = address;
}

void title_cb(GObject* object, GParamSpec*, gpointer data) {
  ShellWindow& window = of(data);
  if (!window.spec().on_title_changed) return;
  window.spec().on_title_changed(text_or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(object))));
}

bool microphone_allowed(ShellWindow& window) {
  return window.spec().on_microphone_request &&
         window.spec().on_microphone_request(window.committed_address());
}

bool is_microphone_only(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_audio_device(media) &&
         !webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_display_device(media);
}

// Only what the game needs is granted: the microphone when the window's
// handler agrees for the committed document, and pointer lock, which a game
// uses for mouse look and the player leaves with Escape. Everything else is
// denied, reading the clipboard included: the request does not say which
// frame asks, and a frame the player clicked could ask as well as the site.
gboolean permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  ShellWindow& window = of(data);
  bool allow = false;
  if (is_microphone_only(request))
    allow = microphone_allowed(window);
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
gboolean query_permission_cb(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  ShellWindow& window = of(data);
  std::string name = text_or_empty(webkit_permission_state_query_get_name(query));
  if (name == "microphone") {
    webkit_permission_state_query_finish(
        query, microphone_allowed(window) ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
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
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), &window);
  g_signal_connect(view, "notify::uri", G_CALLBACK(uri_cb), &window);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_cb), &window);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_request_cb), &window);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(query_permission_cb), &window);
}

}  // namespace quenmar::shell
