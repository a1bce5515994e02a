// The window shell as the client's modules see it: plain C++ types only.
//
// The GTK and WebKit implementation lives in src/shell; tests use fakes of
// these interfaces, so the modules above them run without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "state.hpp"

namespace quenmar {

class App;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Raw 8-bit RGBA pixels, rows from the top.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class PageLoadEvent { Started, Finished };

// What a window shows at creation: a page of the shell's own scheme for
// local pages (the embedded assets), or an external address.
struct WindowContent {
  enum class Kind { Local, External } kind = Kind::External;
  std::string value;  // asset path such as "index.html", or the address text

  static WindowContent local(std::string path) { return {Kind::Local, std::move(path)}; }
  static WindowContent external(std::string url) { return {Kind::External, std::move(url)}; }
};

// The hosts whose http and https documents a main frame may load: each
// name in `exact` alone, each in `with_subdomains` with every sub-domain.
// Names are in lower case; a document host matches without its trailing dots.
struct HostSet {
  std::vector<std::string> exact;
  std::vector<std::string> with_subdomains;
};

// The document a window's main frame shows, as of its last commit.
struct CommittedDocument {
  std::string address;           // follows same-document changes (fragments, history entries)
  std::uint64_t generation = 0;  // counts the commits of new documents, the first being 1
};

struct WindowSpec {
  std::string label;
  WindowContent content;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool center = false;
  bool visible = true;
  bool fullscreen = false;
  std::optional<Rgba> background;
  std::optional<std::string> user_agent;   // none: the web view's default
  std::optional<std::string> init_script;  // main frame only, at document start
  bool clipboard_access = false;
  bool background_throttling = true;
  bool drag_drop_handler = true;  // the shell's own file-drop handling
  bool zoom_hotkeys = true;

  // Before each navigation of the main frame; true lets it proceed.
  std::function<bool(const std::string& address)> on_navigation;
  // Set for a window whose sub-frames may show what its main frame may not.
  // The web view names a navigation's frame only once its first response
  // arrives, so in such a window:
  // - this handler is asked before every navigation starts, in whichever
  //   frame; false stops it. It must accept every address that
  //   on_navigation may accept.
  // - on_navigation is asked for the main frame's navigations when their
  //   first response arrives, or, for an http or https address off
  //   `main_frame_hosts`, when the web view has stopped the load before its
  //   request went out.
  // - navigations to `command_scheme` never load: once their frame is known
  //   they go to on_navigation (main frame) or to this handler (sub-frames).
  std::function<bool(const std::string& address)> on_frame_navigation;
  std::string command_scheme;
  HostSet main_frame_hosts;
  std::function<void(PageLoadEvent, const std::string& address)> on_page_load;
  // A page asks for a new window; true allows the web view to open one.
  std::function<bool(const std::string& address)> on_new_window;
  std::function<void(const std::string& title)> on_title_changed;
  // A page asks for microphone capture; true grants it. Unset: denied. The
  // address is the committed main-frame document's, empty when there is none.
  std::function<bool(const std::string& document_address)> on_microphone_request;
  // A download starts in the window; the shell cancels it and reports its
  // address here, with the committed main-frame document's address when the
  // download is the main frame's own, none when it is a frame's or the shell
  // cannot tell whose. Unset: downloads proceed.
  std::function<void(const std::string& address, const std::optional<std::string>& document)> on_download;
};

// A window looked up by label. Every operation is carried out on the event
// loop; callers on other threads wait for the answer.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual App& app() = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status close() = 0;
  // A window drag that follows the held mouse button from its current position.
  virtual Status start_dragging() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  // The web view's current document address.
  virtual Result<std::string> url() = 0;
  // The main frame's committed document, also while a later load is under
  // way. Fails while none has committed.
  virtual Result<CommittedDocument> committed_document() = 0;
  virtual Status navigate(const std::string& address) = 0;
  // Queues the script for evaluation; the result is not awaited.
  virtual Status eval(const std::string& script) = 0;
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string text, bool enabled) {
    return MenuItem{std::move(id), std::move(text), enabled, false};
  }
  static MenuItem sep() { return MenuItem{"", "", false, true}; }
};

using Menu = std::vector<MenuItem>;

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Up, Down } state = State::Up;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  Icon icon;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_menu(const Menu& menu) = 0;
};

// The update service, made from the built-in configuration.
struct Update {
  std::string version;
  std::string notes;
  std::string url;         // package address
  std::string signature;   // minisign signature text of the package
  std::uint64_t size = 0;  // the package's length in bytes, as the signed manifest gives it
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the client is up to date.
  virtual Result<std::optional<Update>> check() = 0;
  // on_chunk gets each chunk's length and the announced total when known;
  // on_finished fires once, after the download and before verification.
  virtual Status download_and_install(const Update& update,
                                      std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
                                      std::function<void()> on_finished) = 0;
};

class App {
 public:
  virtual ~App() = default;

  virtual AppState& state() = 0;

  // Runs the closure on the main thread: at once when the caller is on it,
  // else on a later turn of the event loop. Fails once the loop has ended.
  virtual Status post(std::function<void()> work) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual Status create_window(WindowSpec spec) = 0;

  // Asks for an exit; it passes through the run-event callback, which may refuse it.
  virtual void exit(int code) = 0;
  // Asks for an exit with RESTART_CODE and starts the client again after the loop ends.
  virtual void restart() = 0;

  // <config home>/<identifier> and <data home>/<identifier>.
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Result<std::filesystem::path> data_dir() = 0;

  // The external opener: hands the address to the desktop's default handler.
  virtual Status open_url(const std::string& address) = 0;

  // The deep-link service.
  virtual Status register_deep_link_schemes() = 0;
  virtual void on_deep_link(std::function<void(const std::string& payload)> listener) = 0;
  virtual Result<std::optional<std::vector<std::string>>> current_deep_links() = 0;

  // The tray component.
  virtual std::shared_ptr<Tray> get_tray(std::string_view id) = 0;
  virtual Status create_tray(TraySpec spec) = 0;
  virtual std::optional<Icon> default_window_icon() = 0;

  // The update service; only registered when an updater key is built in.
  virtual Result<std::unique_ptr<Updater>> make_updater() = 0;
};

inline constexpr int RESTART_CODE = 2147483647;

// Run events delivered by the shell to the client's run-event callback.
struct RunEvent {
  enum class Kind { ExitRequested, Exit } kind = Kind::ExitRequested;
  std::optional<int> code;             // exit requested: the code, when one was given
  std::function<void()> prevent_exit;  // exit requested: refuses the exit
};

// A window's close request (the user closed it), delivered to the
// window-event listener, which may refuse it.
struct WindowEvent {
  enum class Kind { CloseRequested } kind = Kind::CloseRequested;
  std::function<void()> prevent_close;
};

}  // namespace quenmar
