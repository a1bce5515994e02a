/*
 * Checks where the tray icon file is put and with which rights, then what a tray host can read and
 * click over D-Bus. The file tests point XDG_RUNTIME_DIR at throwaway folders before they ask for
 * the icon folder, and unset it afterwards because the environment belongs to the whole process.
 * The desktop test runs in two processes: the parent starts this binary again under a private X
 * server and bus, and judges it by its exit status. The child creates the tray, spawns a shell
 * script as the host and runs the event loop until that script ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "file_io.hpp"
#include "icon.hpp"
#include "shell/services.hpp"
#include "shell/tray_icon_file.hpp"

// Handed to the host script at spawn, so that it inherits the display and the address of the
// private bus.
extern char** environ;

// The few GLib and GTK calls the desktop test needs to drive the event loop.
// The tests see no GTK headers; these are their C signatures.
extern "C" {
int gtk_init_check(int* argc, char*** argv);
int g_main_context_iteration(void* context, int may_block);
unsigned g_timeout_add(unsigned interval_ms, int (*function)(void*), void* data);
}

using namespace quenmar;
using namespace quenmar::shell;
namespace fs = std::filesystem;

namespace {

using quenmar::testing::read_file;

// Uses lstat, so a symbolic link is measured itself. With stat, a link to a private folder would
// pass for a private folder.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Width and height from the PNG header.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  // Joins four bytes, highest first: 00 00 00 20 gives 32. The cast to unsigned char keeps bytes
  // from 0x80 up from being sign-extended into the upper bits.
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // The signature takes 8 bytes, the chunk length and type 8 more, then width and height 4 each.
  // With 24 bytes present, the reads at 16 and 20 stay inside the string. Anything else gives 0 by
  // 0, which no expected size matches.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quenmar-tray-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A null value removes the variable, which is a different case from setting it to empty text.
void set_runtime_dir(const char* value) {
  if (value)
    setenv("XDG_RUNTIME_DIR", value, 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

TEST(TrayIconFile, IconIsAPrivatePngInTheRuntimeDir) {
  TempDir runtime;
  set_runtime_dir(runtime.path.c_str());
  auto dir = private_icon_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, runtime.path / "net.quenmar.client");
  EXPECT_EQ(mode_of(*dir), 0700u);

  auto file = write_tray_icon(default_icon_pixels(), *dir);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(*file, *dir / "mavo-steam-tray.png");
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(png_size(read_file(*file)), (std::pair<unsigned, unsigned>{32, 32}));
  // Writing again replaces the file and leaves nothing else behind.
  ASSERT_TRUE(write_tray_icon(default_icon_pixels(), *dir).ok());
  // One entry in the folder means that the second write replaced the icon and removed any
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1);
  // The folder disappears with runtime at the end of the scope, so the variable must not go on
  // pointing at it.
  set_runtime_dir(nullptr);
}

// The rows run in order and build on each other in one runtime folder. The first leaves a real
// folder at ours, and the second swaps it for a link.
TEST(TrayIconFile, FolderRules) {
  TempDir runtime;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> runtime_dir;  // none: unset
    bool uses_runtime_dir;
  };
  auto ours = runtime.path / "net.quenmar.client";
  const std::vector<Case> cases = {
      {"an open folder of ours is closed",
       [&] {
         fs::create_directories(ours);
         // Set explicitly, because the mode given at creation depends on the umask. The check
         // below then shows that 0755 was narrowed to 0700.
         fs::permissions(ours, fs::perms(0755));
       },
       runtime.path.string(), true},
      {"a link in its place is not followed",
       [&] {
         // The folder from the row before has to go first, since a link cannot be created over an
         // existing name.
         fs::remove_all(ours);
         fs::create_directories(runtime.path / "elsewhere");
         fs::create_directory_symlink(runtime.path / "elsewhere", ours);
       },
       runtime.path.string(), false},
      {"a relative runtime dir is not used", [] {}, std::string("relative/run"), false},
      {"no runtime dir", [] {}, std::nullopt, false},
  };
  // Keeps the folder returned by the first fallback row, so that later rows can be compared with
  // it.
  std::optional<fs::path> fallback;
  for (const auto& c : cases) {
    c.prepare();
    set_runtime_dir(c.runtime_dir ? c.runtime_dir->c_str() : nullptr);
    auto dir = private_icon_dir();
    ASSERT_TRUE(dir.ok()) << c.name;
    EXPECT_EQ(mode_of(*dir), 0700u) << c.name;
    if (c.uses_runtime_dir) {
      EXPECT_EQ(*dir, ours) << c.name;
      continue;
    }
    // This also rules out the link's target, because "elsewhere" has the same parent.
    EXPECT_NE(dir->parent_path(), runtime.path) << c.name;
    EXPECT_TRUE(dir->filename().string().starts_with("quenmar-tray-")) << c.name;
    // One fallback folder per process.
    if (fallback) {
      EXPECT_EQ(*dir, *fallback) << c.name;
    }
    fallback = *dir;
  }
  set_runtime_dir(nullptr);
  // The fallback lies outside runtime, so that object's destructor would not remove it.
  if (fallback) fs::remove_all(*fallback);
}

TEST(TrayIconFile, PixelsThatDoNotMatchTheSizeAreRefused) {
  TempDir dir;
  // A 32 by 32 picture with four bytes per pixel needs 4096 bytes, and only 100 are given.
  Icon icon{32, 32, std::vector<std::uint8_t>(100, 0)};
  auto file = write_tray_icon(icon, dir.path);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "the window icon's pixels do not match its size");
}

// The real indicator on a private X server and session bus: a tray host reads
// the item and its menu over D-Bus and clicks items, as a desktop does. The
// test runs itself again on that server and bus.
namespace {

// Set only in the environment of the second run, where it selects the child's half of the test.
constexpr const char* CHILD_MARK = "QUENMAR_TRAY_BACKEND_CHILD";

// Starts Xvfb on a display number it picks itself (so parallel tests never
// collide), runs the command given as arguments under a private session bus
// with that display, then stops the server. $1 is a private folder.
constexpr const char* DESKTOP_SCRIPT = R"SH(
set -u
dir=$1; shift
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
read -t 20 number <"$dir/display" || { kill $xvfb; echo "Xvfb did not start"; exit 1; }
DISPLAY=":$number" dbus-run-session -- "$@"
rc=$?
kill $xvfb; wait $xvfb
exit $rc
)SH";

// Plays the tray host: finds the item's bus name, reads the item's
// properties and the menu, then clicks "Open Quenmar" and "Quit".
constexpr const char* HOST_SCRIPT = R"SH(
set -u
item=/org/ayatana/NotificationItem/mavo_steam_tray
for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
             --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
  if gdbus introspect --session --dest "$n" --object-path "$item" >/dev/null 2>&1; then name=$n; fi
done
[ -n "${name:-}" ] || { echo "no indicator on the bus"; exit 1; }
gdbus introspect --session --dest "$name" --object-path "$item" --only-properties
layout=$(gdbus call --session --dest "$name" --object-path "$item/Menu" \
           --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
echo "$layout"
id_of() { echo "$layout" | grep -o "([0-9]*, {[^}]*'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '('; }
for label in 'Open Quenmar' 'Quit'; do
  gdbus call --session --dest "$name" --object-path "$item/Menu" \
    --method com.canonical.dbusmenu.Event -- "$(id_of "$label")" clicked '<0>' 0 >/dev/null || exit 1
done
)SH";

// Shared by the test and the timer callback. Both use it on the same thread, because the callback
// runs inside the loop's iterations, so it needs no lock.
struct HostRun {
  pid_t pid = 0;
  bool done = false;
  int status = -1;
};

// Polls without blocking the loop. A return of 1 keeps the timer, and 0 removes it once the child
// has been reaped, so waitpid is not called again for a process that is gone.
int host_finished_cb(void* data) {
  auto* run = static_cast<HostRun*>(data);
  if (::waitpid(run->pid, &run->status, WNOHANG) == run->pid) run->done = true;
  return run->done ? 0 : 1;
}

bool tool_exists(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Menu tray_menu(const std::string& status) {
  return {MenuItem::item("status", status, false), MenuItem::item("open", "Open Quenmar", true),
          MenuItem::sep(), MenuItem::item("quit", "Quit", true)};
}

}  // namespace

TEST(TrayBackendOnTheDesktop, HostSeesTheItemAndItsMenuAndClicksReachTheHandler) {
  if (!std::getenv(CHILD_MARK)) {
    for (const char* tool : {"Xvfb", "dbus-run-session", "gdbus", "timeout"})
      if (!tool_exists(tool)) GTEST_SKIP() << tool << " is not installed";
    TempDir runtime;
    std::ofstream(runtime.path / "desktop.sh") << DESKTOP_SCRIPT;
    // Resolved here because inside the script /proc/self would refer to the process that reads it,
    // not to this test.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The filter limits the second run to this test. Its limit of 90 seconds is longer than the 60
    // the child waits for the host, so a stuck host is normally reported by the child's own check.
    std::string cmd = std::string(CHILD_MARK) + "=1 XDG_RUNTIME_DIR='" + runtime.path.string() +
                      "' timeout 90 bash '" + (runtime.path / "desktop.sh").string() + "' '" +
                      runtime.path.string() + "' '" + self +
                      "' --gtest_filter=TrayBackendOnTheDesktop.* 2>&1";
    int status = std::system(cmd.c_str());
    // system returns a wait status, not an exit code, so a run ended by a signal has to be told
    // apart first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run on the desktop failed";
    return;
  }

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::vector<std::string> clicked;
  TraySpec spec;
  spec.id = "mavo-steam-tray";
  spec.tooltip = "Quenmar";
  spec.icon = default_icon_pixels();
  spec.menu = tray_menu("Steam: connecting…");
  spec.on_menu_event = [&](const std::string& id) { clicked.push_back(id); };
  auto tray = create_tray_backend(spec);
  ASSERT_TRUE(tray.ok()) << tray.error();
  // Tooltip and menu are replaced before the host starts. It must therefore see the updated
  // values, and the first menu's text must not turn up in its output.
  ASSERT_TRUE((*tray)->set_tooltip("Quenmar — Steam ready").ok());
  ASSERT_TRUE((*tray)->set_menu(tray_menu("Steam: connected")).ok());

  auto out = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "host.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to a file, not a pipe, so the host cannot stall on a full pipe while this thread
  // is busy with the event loop.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char bash[] = "bash", dash_c[] = "-c";
  std::string script = HOST_SCRIPT;
  char* argv[] = {bash, dash_c, script.data(), nullptr};
  HostRun run;
  // Must return at once: the host waits for replies that only this process can give.
  ASSERT_EQ(::posix_spawnp(&run.pid, "bash", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The host's calls are answered by this event loop, so it runs until the
  // host is done; the timer only looks for its exit.
  g_timeout_add(50, host_finished_cb, &run);
  // An iteration that blocks would not notice the deadline by itself. The 50 ms timer wakes it, so
  // the clock is checked regularly.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!run.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, 1);
  // Clicks may still be queued when the host exits. This handles them without waiting, stops at
  // the first round with nothing to do, and gives up after 100 rounds.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, 0); ++i) {
  }
  ASSERT_TRUE(run.done) << "the tray host did not finish";

  auto host = read_file(out);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << host;
  for (const char* expected :
       {"Id = 'mavo-steam-tray'", "Status = 'Active'", "IconName = 'mavo-steam-tray'",
        "Title = 'Quenmar — Steam ready'", "{'enabled': <false>, 'label': <'Steam: connected'>}",
        "{'label': <'Open Quenmar'>}", "'type': <'separator'>", "{'label': <'Quit'>}"})
    EXPECT_NE(host.find(expected), std::string::npos) << expected << "\n" << host;
  // The host finds the picture through this folder and the icon name, which is the file name
  // without ".png".
  EXPECT_NE(host.find("IconThemePath = '" +
                      (fs::path(std::getenv("XDG_RUNTIME_DIR")) / "net.quenmar.client").string()),
            std::string::npos)
      << host;
  EXPECT_EQ(host.find("connecting"), std::string::npos) << "the first menu is gone\n" << host;
  // The order is that of the script's loop over the labels. Each click arrives as the item's id,
  // not its text.
  EXPECT_EQ(clicked, (std::vector<std::string>{"open", "quit"}));
}
