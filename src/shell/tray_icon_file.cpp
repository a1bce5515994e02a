/*
 * Turns the tray icon's pixels into a PNG file in a folder private to the user, from which a tray
 * host can load it. The caller first asks for the folder, then has the icon encoded in memory and
 * put there as a whole file. Failures come back as error results that carry the system's or the
 * encoder's text.
 */
#include "tray_icon_file.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "posix_io.hpp"
#include "shell/desktop.hpp"
#include "shell/private_dir.hpp"

namespace quenmar::shell {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

Result<fs::path> new_temp_dir() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "quenmar-tray-XXXXXX").string();
  // mkdtemp writes a unique suffix over the X's in tmpl's own buffer and makes the folder with
  // mode 0700, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data()))
    return err("could not make a private folder for the tray icon: " + errno_text(errno));
  return fs::path(tmpl);
}

Result<std::string> png_bytes(const Icon& icon) {
  GdkPixbuf* pixbuf = icon_pixbuf(icon);
  if (!pixbuf) return err("the window icon's pixels do not match its size");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return err("could not encode the tray icon: " + text);
  }
  // PNG data contains zero bytes, so the length has to be passed with the pointer.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace

Result<fs::path> private_icon_dir() {
  if (auto dir = app_runtime_dir(); dir && make_private_dir(*dir)) return dir;
  // One fallback folder per process, so retried creations do not leave a
  // trail of folders behind.
  static std::mutex mu;
  static std::optional<fs::path> fallback;
  // Held while the folder is made, so two threads cannot each make one. A failure stores nothing,
  // and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  if (!fallback) {
    auto made = new_temp_dir();
    if (!made) return made;
    fallback = *made;
  }
  return *fallback;
}

Result<fs::path> write_tray_icon(const Icon& icon, const fs::path& dir) {
  auto bytes = png_bytes(icon);
  if (!bytes) return err(bytes.error());
  auto path = dir / (std::string(TRAY_ICON_NAME) + ".png");
  if (auto written = replace_file_private(path, *bytes); !written)
    return err("could not write the tray icon " + path.string() + ": " + written.error());
  return path;
}

}  // namespace quenmar::shell
