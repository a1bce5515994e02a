#include "boot.hpp"

#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "context.hpp"
#include "url.hpp"

namespace quenmar {

namespace {

constexpr int BOOT_TIMEOUT_MS = 12000;

// A JSON string literal; fails on text that is not valid UTF-8.
std::string json_string(std::string_view text) {
  // The dump adds the quotes and escapes, so the text stays one literal. On invalid UTF-8 it
  // throws, which boot_script catches and boot_config_script does not.
  return nlohmann::json(std::string(text)).dump();
}

bool is_localhost(const std::optional<std::string>& host) {
  // The dot matters: "app.localhost" passes, "notlocalhost" does not.
  return host && (*host == "localhost" || host->ends_with(".localhost"));
}

}  // namespace

// The object is written by hand because its keys must keep this order,
// which a JSON object type that sorts its keys would not.
std::string boot_config_script() {
  std::string cfg = "{\"origin\":" + json_string(origin()) + ",\"scheme\":" + json_string(COMMAND_SCHEME) +
                    ",\"timeoutMs\":" + std::to_string(BOOT_TIMEOUT_MS) +
                    ",\"version\":" + json_string(version_text()) + "}";
  return "window.__BOOT_CFG__ = " + cfg + ";";
}

Status create_boot_window(App& app) {
  WindowSpec spec;
  spec.label = "boot";
  spec.content = WindowContent::local("index.html");
  spec.title = "Quenmar";
  spec.width = 620;
  spec.height = 380;
  spec.resizable = false;
  spec.minimizable = true;
  spec.maximizable = false;
  spec.decorations = false;
  spec.center = true;
  spec.visible = true;
  spec.background = Rgba{11, 11, 13, 255};
  spec.drag_drop_handler = false;
  spec.zoom_hotkeys = false;
  spec.init_script = boot_config_script();
  // The callback keeps this pointer, so the App must outlive the window's use of it.
  App* handle = &app;
  spec.on_navigation = [handle](const std::string& address) { return on_boot_navigation(*handle, address); };
  return app.create_window(std::move(spec));
}

std::string boot_script(std::string_view function, std::string_view text) {
  std::string argument;
  try {
    argument = json_string(text);
  } catch (const nlohmann::json::exception&) {
    // Text that cannot be encoded still leads to the call, with an empty string.
    argument = "\"\"";
  }
  // The function name goes in unescaped, so callers must pass a plain identifier. Until the page
  // has defined __boot, the script does nothing.
  return "try { window.__boot && window.__boot." + std::string(function) + "(" + argument +
         "); } catch (e) {}";
}

void boot_push(App& app, std::string_view text) {
  // The look-up and the evaluation both belong to the event loop; handing
  // them over as one piece of work lets a caller on another thread (the
  // update task, once per received chunk) go on at once instead of waiting
  // for the loop twice.
  App* handle = &app;
  (void)app.post([handle, script = boot_script("status", text)] {
    auto window = handle->get_window("boot");
    if (window) (void)window->eval(script);
  });
}

bool on_boot_navigation(App& app, const std::string& address) {
  auto url = Url::parse(address);
  if (!url) return false;
  std::string scheme = url->scheme();
  if (scheme.empty()) return false;
  if (scheme == COMMAND_SCHEME) {
    // The command runs before the navigation is answered; returning false then keeps the current
    // page in place.
    dispatch_command(app, *url);
    return false;
  }
  if (scheme == LOCAL_SCHEME || scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme == "http" || scheme == "https") return is_localhost(url->host());
  return false;
}

}  // namespace quenmar
