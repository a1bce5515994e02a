/*
 * Answers WebKit's requests for the client's own URL scheme from a page server function.
 * register_local_scheme ties the scheme to local_request_cb, which asks the server for the path,
 * wraps the answer in a WebKit response and finishes the request; without a server the answer is a
 * 404. local_address builds the addresses that lead back here.
 */
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "assets.hpp"
#include "log.hpp"
#include "shell/desktop.hpp"

namespace quenmar::shell {

namespace {

SoupMessageHeaders* response_headers(const AssetResponse& answer) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  return headers;
}

AssetResponse not_served() {
  AssetResponse answer;
  answer.status = 404;
  answer.mime = "text/plain";
  answer.body = "no local pages in this build";
  return answer;
}

void local_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  const auto& server = *static_cast<const LocalPageServer*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer = server ? server(path ? path : "") : not_served();
  if (answer.status >= 500) log::error(log::LIB, "local page request failed: {}", answer.body);

  // The bytes are copied, so the stream stays valid after answer is gone.
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
  // The response takes over the headers, so they are not freed here; the other objects are
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, response_headers(answer));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const LocalPageServer* server) {
  const std::string scheme(LOCAL_SCHEME);
  // WebKit keeps the bare pointer, so the server must live as long as the context can send
  // requests.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), local_request_cb,
                                         const_cast<LocalPageServer*>(server), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string local_address(const std::string& path) {
  // Both /a/b and a/b give the same address, ending in localhost/a/b.
  std::string rest = path;
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  return std::string(LOCAL_SCHEME) + "://localhost/" + rest;
}

}  // namespace quenmar::shell
