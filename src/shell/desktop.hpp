// The shell's small links to the desktop and the web engine: the web
// context with the local scheme, the default icon, the external opener and
// the restart of the process.
#pragma once

#include <string>
#include <vector>

#include "app.hpp"
#include "result.hpp"
#include "shell/builder.hpp"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quenmar::shell {

// One web context for every window, its data kept in the per-user data and
// cache directories (in memory only when there is no data directory).
WebKitWebContext* make_web_context();
// Serves LOCAL_SCHEME from the server, which must outlive the context, as
// a secure scheme whose pages may make CORS requests.
void register_local_scheme(WebKitWebContext* context, const LocalPageServer* server);
std::string local_address(const std::string& path);

// The icon's pixels in a new pixbuf that holds its own copy; none when the
// pixels do not match the icon's size.
GdkPixbuf* icon_pixbuf(const Icon& icon);
void set_default_icon(const Icon& icon);

// Hands the address to the desktop's default handler, which runs on its own.
Status open_with_desktop(const std::string& address);

// Replaces the process with a new run of the executable with the arguments.
// Returns only when that fails; the failure is logged.
void restart_process(const std::string& executable, const std::vector<std::string>& args);

}  // namespace quenmar::shell
