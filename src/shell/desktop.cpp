/*
 * Wraps small jobs done with GLib, GTK and WebKit, and the replacement of the running process. The
 * functions stand alone except set_default_icon, which builds on icon_pixbuf. What
 * make_web_context and icon_pixbuf return belongs to the caller, while the helper objects made on
 * the way are released before return.
 */
#include "shell/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include "context.hpp"
#include "log.hpp"
#include "xdg.hpp"

namespace quenmar::shell {

WebKitWebContext* make_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  auto data_dir = app_data_dir();
  if (data_dir) {
    std::string base = (*data_dir / "webkit").string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / IDENTIFIER / "webkit").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    // Cookies are kept across runs, so that a signed-in player stays signed in.
    std::string cookies = (*data_dir / "webkit" / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    log::warn(log::LIB, "no data directory ({}); web data is kept in memory only", data_dir.error());
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so ours is dropped here.
  g_object_unref(data);
  return context;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0) return nullptr;
  // Widened before multiplying so that large sizes do not overflow int; 32 by 32 pixels of four
  // bytes give 4096. The check above keeps a negative side from becoming a huge unsigned number.
  std::size_t expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf keeps a reference to the bytes, which g_bytes_new copied from the icon, so the icon
  // may go away first.
  g_bytes_unref(bytes);
  return pixbuf;
}

void set_default_icon(const Icon& icon) {
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  if (!pixbuf) return;
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

Status open_with_desktop(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no handler for the address";
  if (error) g_error_free(error);
  return err(text);
}

void restart_process(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args; execv takes non-const pointers but does not change
  // the text. The first argument becomes the new program's argv[0].
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  log::error(log::LIB, "could not restart the client: {}", std::strerror(errno));
}

}  // namespace quenmar::shell
