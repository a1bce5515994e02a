// A fake window shell for unit tests: records what the client asks of it
// and answers from fields the test sets. Work posted to the event loop runs
// when the test calls run_posted(), so tests see the order of effects.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "log.hpp"

namespace quenmar::testing {

// FakeWindow keeps a reference to its app and FakeApp builds FakeWindow objects, so this name has
// to come first. The two window members that need the app's body, app() and close(), are defined
// below FakeApp for the same reason.
class FakeApp;

class FakeWindow : public Window {
  FakeApp& app_;

 public:
  // The parameter hides the member and has been moved from by the time the body runs, so the body
  // reads this->spec. Only external content seeds address; a window built from another kind of
  // content reports an empty address until something navigates it or the test sets it.
  FakeWindow(FakeApp& app, WindowSpec spec) : app_(app), spec(std::move(spec)) {
    fullscreen = this->spec.fullscreen;
    visible = this->spec.visible;
    if (this->spec.content.kind == WindowContent::Kind::External) address = this->spec.content.value;
  }

  std::string label() const override { return spec.label; }
  App& app() override;

  Status show() override {
    return act("show", [&] { visible = true; });
  }
  Status hide() override {
    return act("hide", [&] { visible = false; });
  }
  Status focus() override {
    return act("focus", [] {});
  }
  Status minimize() override {
    return act("minimize", [&] { minimized = true; });
  }
  Status unminimize() override {
    return act("unminimize", [&] { minimized = false; });
  }
  Status close() override;
  Status start_dragging() override {
    return act("start_dragging", [] {});
  }
  Result<bool> is_fullscreen() override {
    calls.push_back("is_fullscreen");
    if (fail.count("is_fullscreen")) return err("fullscreen query failed");
    return fullscreen;
  }
  Status set_fullscreen(bool on) override {
    return act(on ? "set_fullscreen(true)" : "set_fullscreen(false)", [&] { fullscreen = on; });
  }
  Result<std::string> url() override {
    calls.push_back("url");
    if (fail.count("url")) return err("address query failed");
    return address;
  }
  // The committed document is the one at `address`, unless a test says otherwise.
  Result<CommittedDocument> committed_document() override {
    calls.push_back("committed_document");
    if (fail.count("committed_document")) return err("no document has committed");
    return CommittedDocument{address, commits};
  }
  // The recorded call includes the target, so the short name is passed as well and a test can
  // refuse any target by putting navigate in fail.
  Status navigate(const std::string& to) override {
    return act(
        "navigate " + to, [&] { address = to; }, "navigate");
  }
  Status eval(const std::string& script) override {
    return act("eval", [&] { scripts.push_back(script); });
  }

  // Test state.
  WindowSpec spec;
  std::string address;
  bool fullscreen = false;
  bool visible = true;
  bool minimized = false;
  // Tells documents apart. Nothing in the fake changes it, so setting address alone looks like a
  // document that changed its own address, while raising this looks like a new document.
  std::uint64_t commits = 1;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::set<std::string> fail;  // operation names that fail: "show", "navigate", "eval", ...

 private:
  // Records the call even when it is set to fail, and runs effect only on success, so a failed
  // show leaves visible as it was. A failure matches either the whole recorded call or the shorter
  // name. Operations that pass no name have to be listed as recorded, with the argument:
  // set_fullscreen(true) can fail while set_fullscreen(false) works.
  Status act(const std::string& call, const std::function<void()>& effect, const std::string& name = "") {
    calls.push_back(call);
    const std::string& op = name.empty() ? call : name;
    if (fail.count(op) || fail.count(call)) return err(op + " failed");
    effect();
    return {};
  }
};

class FakeTray : public Tray {
 public:
  explicit FakeTray(TraySpec spec) : spec(std::move(spec)) {}
  Status set_tooltip(const std::string& text) override {
    spec.tooltip = text;
    ++tooltip_sets;
    return {};
  }
  Status set_menu(const Menu& menu) override {
    spec.menu = menu;
    ++menu_sets;
    return {};
  }
  TraySpec spec;
  // Count changes made after creation. The tooltip and menu given in the spec are not counted, so
  // a test can tell an update from a new tray.
  int tooltip_sets = 0;
  int menu_sets = 0;
};

class FakeApp : public App {
 public:
  AppState& state() override { return state_; }

  // As on the real event loop, work posted from work that the loop runs
  // (on its thread) runs at once; anything else waits for run_posted().
  Status post(std::function<void()> work) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked ahead of the inline case, so with post_fails set even work posted from the loop's
      // own thread is refused and dropped.
      if (post_fails) return err("event loop is gone");
      if (!(running_ && loop_thread_ == std::this_thread::get_id())) {
        posted_.push_back(std::move(work));
        return {};
      }
    }
    // Runs after the lock is released: mu_ is not recursive, and work that posts again would
    // otherwise lock it twice on one thread.
    work();
    return {};
  }

  // Runs posted work, including work posted while running, up to a bound.
  int run_posted(int limit = 1000) {
    // Counts queue entries, not nested work: an entry that posts another from inside itself runs
    // both within one step, so the result is 1. When limit is reached, the rest stays queued for
    // the next call.
    int ran = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = true;
      loop_thread_ = std::this_thread::get_id();
    }
    while (ran < limit) {
      std::function<void()> work;
      {
        // The lock covers only the removal from the queue, so that the work itself and other
        // threads can post while an entry runs.
        std::lock_guard<std::mutex> lock(mu_);
        if (posted_.empty()) break;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
      ++ran;
    }
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    return ran;
  }
  std::size_t posted_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_.size();
  }

  std::shared_ptr<Window> get_window(std::string_view label) override { return fake_window(label); }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  Status create_window(WindowSpec spec) override {
    // Noted before the error check, so created lists attempts, refused ones included, while a
    // refused window never reaches windows. A second window with the same label replaces the first
    // in the map.
    created.push_back(spec.label);
    if (create_window_error) return err(*create_window_error);
    auto label = spec.label;
    windows[label] = std::make_shared<FakeWindow>(*this, std::move(spec));
    return {};
  }
  // Adds a window as if the client had created it.
  std::shared_ptr<FakeWindow> add_window(const std::string& label, const std::string& address = "") {
    // Goes around create_window(), so created stays untouched and create_window_error has no
    // effect here.
    WindowSpec spec;
    spec.label = label;
    spec.content = WindowContent::external(address);
    windows[label] = std::make_shared<FakeWindow>(*this, std::move(spec));
    return windows[label];
  }

  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }

  Result<std::filesystem::path> config_dir() override {
    if (!config_path) return err("no configuration directory");
    return *config_path;
  }
  Result<std::filesystem::path> data_dir() override {
    if (!data_path) return err("no data directory");
    return *data_path;
  }

  Status open_url(const std::string& address) override {
    opened.push_back(address);
    if (open_url_error) return err(*open_url_error);
    return {};
  }

  Status register_deep_link_schemes() override {
    ++scheme_registrations;
    if (register_error) return err(*register_error);
    return {};
  }
  void on_deep_link(std::function<void(const std::string&)> listener) override {
    deep_link_listeners.push_back(std::move(listener));
  }
  Result<std::optional<std::vector<std::string>>> current_deep_links() override {
    if (current_links_error) return err(*current_links_error);
    return current_links;
  }

  std::shared_ptr<Tray> get_tray(std::string_view id) override {
    auto it = trays.find(std::string(id));
    return it == trays.end() ? nullptr : it->second;
  }
  Status create_tray(TraySpec spec) override {
    ++tray_creations;
    if (create_tray_error) return err(*create_tray_error);
    auto id = spec.id;
    trays[id] = std::make_shared<FakeTray>(std::move(spec));
    return {};
  }
  std::optional<Icon> default_window_icon() override { return icon; }

  Result<std::unique_ptr<Updater>> make_updater() override {
    if (!updater_factory) return err("no updater");
    return updater_factory();
  }

  // Test state.
  bool post_fails = false;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<std::string> created;
  std::optional<std::string> create_window_error;
  std::vector<int> exits;
  int restarts = 0;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> data_path;
  std::vector<std::string> opened;
  std::optional<std::string> open_url_error;
  int scheme_registrations = 0;
  std::optional<std::string> register_error;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners;
  std::optional<std::vector<std::string>> current_links;
  std::optional<std::string> current_links_error;
  std::map<std::string, std::shared_ptr<FakeTray>> trays;
  int tray_creations = 0;
  std::optional<std::string> create_tray_error;
  // 32 × 32 pixels at 4 bytes each make the 4096 zero bytes. A test can reset this to act as a
  // shell without a default icon.
  std::optional<Icon> icon = Icon{32, 32, std::vector<std::uint8_t>(4096, 0)};
  std::function<Result<std::unique_ptr<Updater>>()> updater_factory;

 private:
  AppState state_;
  // Guards posted_, running_ and loop_thread_, since post() may be called from other threads than
  // the one in run_posted().
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  bool running_ = false;
  std::thread::id loop_thread_;
};

inline App& FakeWindow::app() {
  return app_;
}
inline Status FakeWindow::close() {
  calls.push_back("close");
  if (fail.count("close")) return err("close failed");
  // Closing removes the window from the app, as the shell does.
  auto keep = app_.windows[spec.label];
  // The app's map may hold the last reference to this window, and erase() gets its key from the
  // window itself. The local copy of the pointer keeps both alive until the function returns.
  app_.windows.erase(spec.label);
  return {};
}

// Captures log records (debug included) while it lives.
class LogCapture {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    // The observer holds a pointer to this object, so the destructor has to remove it. The text is
    // copied because the views need not outlive the call, and the lock is there for records logged
    // on other threads.
    id_ = log::add_observer([this](log::Level l, std::string_view t, std::string_view m) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() { log::remove_observer(id_); }
  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // Messages at the level (any target), in order.
  std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  // True only when a whole message equals the text; a part of one does not count. Level and target
  // are not compared.
  bool has(std::string_view message) {
    for (auto& r : records())
      if (r.message == message) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  int id_ = 0;
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace quenmar::testing
