// Stand-ins on main until the boot, Steam and presence modules land.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include "assets.hpp"
#include "boot.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "context.hpp"
#include "deeplink.hpp"
#include "discord.hpp"
#include "log.hpp"
#include "text.hpp"
#include "url.hpp"
#include "steam.hpp"

namespace quenmar {


// Encoding the text as JSON gives a quoted JavaScript literal, so a"b arrives as "a\"b". The
// replace handler keeps invalid UTF-8 from throwing. The script itself does nothing if the page
// has no __boot object yet.
std::string boot_script(std::string_view function, std::string_view text) {
  std::string arg =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("try {{ window.__boot && window.__boot.{}({}); }} catch (e) {{}}", function, arg);
}

// Finds the window by the label that create_boot_window sets. Without that window the status text
// is lost, not queued.
void boot_push(App& app, std::string_view text) {
  auto boot = app.get_window("boot");
  if (!boot) return;
  (void)boot->eval(boot_script("status", text));
}




// Only the commands the game window's tests watch: the debug record and
// the two minimise commands.
void dispatch_command(App& app, const Url& command) {
  std::string group = command.host().value_or("");
  // Leading slashes are removed so that the action compares as a bare word.
  std::string action = command.path();
  action.erase(
      0, action.find_first_not_of('/') == std::string::npos ? action.size() : action.find_first_not_of('/'));
  log::debug(log::BRIDGE, "bridge command {}/{}", group, action);
  if (action == "minimize" && (group == "app" || group == "boot")) {
    if (auto w = app.get_window(group == "app" ? "game" : "boot")) (void)w->minimize();
    return;
  }
  if (group == "app" && action == "quit") return;
  log::warn(log::BRIDGE, "unknown bridge command: {}", command.href());
}



Status create_boot_window(App& app) {
  WindowSpec spec;
  // boot_push and dispatch_command look the window up by this label, so changing it here alone
  // would turn their calls into no-ops.
  spec.label = "boot";
  spec.content = WindowContent::local("index.html");
  spec.title = "Quenmar";
  spec.width = 620;
  spec.height = 380;
  spec.resizable = false;
  spec.maximizable = false;
  spec.decorations = false;
  spec.center = true;
  // The same colour as the page background below, #0b0b0d, so the window does not flash another
  // colour before the page is drawn.
  spec.background = Rgba{11, 11, 13, 255};
  spec.drag_drop_handler = false;
  spec.zoom_hotkeys = false;
  return app.create_window(std::move(spec));
}

// Answers with the same small page whatever path is asked for.
AssetResponse serve_local_asset(std::string_view) {
  AssetResponse answer;
  answer.mime = "text/html";
  // The three escaped bytes are the UTF-8 form of an ellipsis, which the page's charset
  // declaration makes readable.
  answer.body =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Quenmar</title>"
      "<body style=\"margin:0;background:#0b0b0d;color:#cfcfd6\"><p>Starting\xE2\x80\xA6</p></body></html>";
  return answer;
}

}  // namespace quenmar
