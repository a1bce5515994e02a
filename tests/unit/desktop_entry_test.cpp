#include "shell/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "context.hpp"
#include "fake_app.hpp"
#include "file_io.hpp"
#include "icon.hpp"
#include "scoped_env.hpp"
#include "shell/services.hpp"

using namespace quenmar;
using namespace quenmar::shell;
namespace fs = std::filesystem;

namespace {

using quenmar::testing::LogCapture;
using quenmar::testing::read_file;
using quenmar::testing::ScopedEnv;

// Waits up to ten seconds for the message among the records. The
// registration runs at setup and logs under the client's own target.
bool wait_for_log(LogCapture& logs, const std::string& message) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& r : logs.records())
      if (r.message == message) return r.target == "quenmar_lib";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Creates the parent folders first, because opening an output stream does not. The temporary
// stream closes at the end of the statement, so the text is on file before the caller reads it.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a shell command and gives its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose() waits for the command and returns a wait status, from which the exit code has to be
  // extracted. A command ended by a signal gives -1, as does a pipe that could not be opened.
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quenmar-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    paths = {root / "opt" / "Quen Mar" / "quen-mar", root / "data", root / "config", {}};
    for (const auto& file : icon_files()) paths.icons.push_back({file.size, std::string(file.png)});
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path entry() { return paths.data_home / "applications" / DESKTOP_ENTRY_NAME; }
  fs::path mimeapps() { return paths.config_home / "mimeapps.list"; }
  // xdg-mime as the desktop asks it, in this test's folders and with no
  // desktop environment named, so the generic lookup of the lists is used.
  std::string query_default(const std::string& scheme) {
    // The system-wide search paths point to a folder the tests do not create, so handlers
    // installed on the machine cannot supply the answer.
    auto [out, status] =
        run("env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION "
            "-u GNOME_DESKTOP_SESSION_ID XDG_DATA_HOME='" +
            paths.data_home.string() + "' XDG_CONFIG_HOME='" + paths.config_home.string() +
            "' XDG_DATA_DIRS='" + (root / "none").string() + "' XDG_CONFIG_DIRS='" +
            (root / "none").string() + "' xdg-mime query default x-scheme-handler/" + scheme);
    // ASSERT_EQ returns without a value and therefore cannot be used in a function that returns a
    // string.
    EXPECT_EQ(status, 0);
    return out;
  }

  fs::path root;
  DesktopPaths paths;
};

}  // namespace

// Two layers of escaping apply in turn. Quoting the argument puts a backslash before a double
// quote, backslash, dollar sign or backtick; the entry file's string format then doubles each
// backslash. One backslash thus becomes two and then four, and a double quote ends up behind two.
// A percent sign is doubled because "%u" would otherwise be replaced by a URL. Newline and tab
// belong to the second layer alone and get a single backslash.
TEST(DesktopEntry, ExecArgumentQuoting) {
  struct Case {
    const char* name;
    std::string path;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"plain path", "/opt/q/quen-mar", R"("/opt/q/quen-mar")"},
      {"spaces", "/opt/Quen Mar/quen-mar", R"("/opt/Quen Mar/quen-mar")"},
      {"double quote", "/opt/a\"b", R"("/opt/a\\"b")"},
      {"backslash takes four", "/opt/a\\b", R"("/opt/a\\\\b")"},
      {"dollar and backtick", "/opt/$x`y", R"("/opt/\\$x\\`y")"},
      {"percent is not a field code", "/opt/100%u", R"("/opt/100%%u")"},
      {"other reserved characters need only the quotes", "/opt/a'b;c&d|e*f?g#h(i)j<k>l~m",
       R"("/opt/a'b;c&d|e*f?g#h(i)j<k>l~m")"},
      {"newline and tab", "/opt/a\nb\tc", R"("/opt/a\nb\tc")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.path), c.value) << c.name;
}

// The edit touches one key and leaves other entries and comments in place. A missing section is
// added at the end, after a blank line. Where the key exists, our entry goes to the front and a
// later copy of it is dropped: "old;ours" becomes "ours;old". Keys must match in full, so mavox is
// not mistaken for mavo. A missing final newline is added.
TEST(DesktopEntry, DefaultHandlerEditKeepsTheRestOfTheList) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string ours = "x-scheme-handler/mavo=net.quenmar.client.desktop;";
  const std::vector<Case> cases = {
      {"empty list", "", "[Default Applications]\n" + ours + "\n"},
      {"other sections kept", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"appended after the section's last key, before a blank line and the next section",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n\n[Removed "
       "Associations]\ntext/x=a.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n" + ours +
           "\n\n[Removed Associations]\ntext/x=a.desktop;\n"},
      {"an older handler moves behind ours",
       "[Default Applications]\nx-scheme-handler/mavo = "
       "old.desktop;net.quenmar.client.desktop;\ntext/html=f.desktop;",
       "[Default Applications]\nx-scheme-handler/mavo=net.quenmar.client.desktop;old.desktop;\n"
       "text/html=f.desktop;\n"},
      {"a similar key is someone else's", "[Default Applications]\nx-scheme-handler/mavox=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/mavox=other.desktop;\n" + ours + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_default_handler(c.before, "mavo", "net.quenmar.client.desktop"), c.after) << c.name;
}

TEST_F(DesktopEntryTest, RegistersEverySchemeWithTheDesktop) {
  LogCapture logs;
  spit(
      mimeapps(),
      "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\nimage/png=eog.desktop;\n");
  ASSERT_TRUE(register_scheme_handlers(paths, {"mavo", "quenmar"}).ok());

  auto text = read_file(entry());
  EXPECT_NE(text.find("\nExec=\"" + paths.executable.string() + "\" %u\n"), std::string::npos) << text;
  // The entry's icon is in the user's theme at each built-in size.
  EXPECT_NE(text.find("\nIcon=net.quenmar.client\n"), std::string::npos) << text;
  for (const auto& [size, name] : std::vector<std::pair<int, std::string>>{
           {32, "32x32.png"}, {128, "128x128.png"}, {256, "128x128@2x.png"}}) {
    auto icon = paths.data_home / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                "apps" / "net.quenmar.client.png";
    EXPECT_EQ(read_file(icon), read_file(fs::path(QUENMAR_SOURCE_DIR) / "icons" / name)) << icon;
  }
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/mavo;x-scheme-handler/quenmar;\n"), std::string::npos)
      << text;
  auto [validate_out, validate_status] = run("desktop-file-validate '" + entry().string() + "' 2>&1");
  EXPECT_EQ(validate_status, 0) << validate_out;

  auto list = read_file(mimeapps());
  EXPECT_EQ(list,
            "[Default Applications]\ntext/html=firefox.desktop;\n"
            "x-scheme-handler/mavo=net.quenmar.client.desktop;\n"
            "x-scheme-handler/quenmar=net.quenmar.client.desktop;\n"
            "\n[Added Associations]\nimage/png=eog.desktop;\n");
  EXPECT_EQ(query_default("mavo"), "net.quenmar.client.desktop\n");
  EXPECT_EQ(query_default("quenmar"), "net.quenmar.client.desktop\n");
  // The desktop's handler cache is refreshed with our entry in it, by the
  // tool running on its own.
  EXPECT_TRUE(wait_for_log(logs, "update-desktop-database refreshed the desktop's handler cache"));
  auto cache = read_file(paths.data_home / "applications" / "mimeinfo.cache");
  EXPECT_NE(cache.find("x-scheme-handler/mavo=net.quenmar.client.desktop;"), std::string::npos) << cache;

  // Registering again at the next start changes nothing, and leaves the
  // icons, the entry and the list that are already in place as they are
  // (each write replaces the file, which gives it a new inode).
  auto icon = paths.data_home / "icons" / "hicolor" / "32x32" / "apps" / "net.quenmar.client.png";
  std::vector<std::pair<fs::path, ino_t>> files = {{icon, 0}, {entry(), 0}, {mimeapps(), 0}};
  for (auto& [file, ino] : files) ino = inode(file);
  ASSERT_TRUE(register_scheme_handlers(paths, {"mavo", "quenmar"}).ok());
  EXPECT_EQ(read_file(mimeapps()), list);
  for (const auto& [file, ino] : files) EXPECT_EQ(inode(file), ino) << file;
}

// A start after the first writes again what no longer reads as it would be
// written, and refreshes the cache, also when only the cache lacks the entry.
TEST_F(DesktopEntryTest, RegistersAgainWhatDiffers) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the client moved", [&] { paths.executable = root / "elsewhere" / "quen-mar"; }},
      {"another handler became the default",
       [&] { spit(mimeapps(), "[Default Applications]\nx-scheme-handler/mavo=other.desktop;\n"); }},
      {"the entry was edited", [&] { spit(entry(), "[Desktop Entry]\nType=Application\n"); }},
      {"the cache is gone", [&] { fs::remove(paths.data_home / "applications" / "mimeinfo.cache"); }},
      {"the cache lacks a scheme",
       [&] {
         spit(paths.data_home / "applications" / "mimeinfo.cache",
              "[MIME Cache]\n"
              "x-scheme-handler/mavo=net.quenmar.client.desktop;\n");
       }},
  };
  const auto executable = paths.executable;
  for (const auto& c : cases) {
    fs::remove_all(paths.data_home);
    fs::remove_all(paths.config_home);
    paths.executable = executable;
    LogCapture first;
    ASSERT_TRUE(register_scheme_handlers(paths, {"mavo", "quenmar"}).ok()) << c.name;
    ASSERT_TRUE(wait_for_log(first, "update-desktop-database refreshed the desktop's handler cache"))
        << c.name;
    c.change();
    LogCapture again;
    ASSERT_TRUE(register_scheme_handlers(paths, {"mavo", "quenmar"}).ok()) << c.name;
    EXPECT_EQ(read_file(entry()), desktop_entry_text(paths.executable, {"mavo", "quenmar"})) << c.name;
    EXPECT_EQ(query_default("mavo"), "net.quenmar.client.desktop\n") << c.name;
    EXPECT_TRUE(wait_for_log(again, "update-desktop-database refreshed the desktop's handler cache"))
        << c.name;
    auto cache = read_file(paths.data_home / "applications" / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/quenmar=net.quenmar.client.desktop;"), std::string::npos)
        << c.name << ": " << cache;
  }
}

// A cache tool that hangs holds nothing up; its end is logged when it comes.
TEST_F(DesktopEntryTest, DoesNotWaitForTheCacheTool) {
  fs::path bin = root / "bin";
  spit(bin / "update-desktop-database", "#!/bin/sh\necho $$ > '" + (root / "tool.pid").string() +
                                            ".part'\nmv '" + (root / "tool.pid").string() + ".part' '" +
                                            (root / "tool.pid").string() + "'\nexec sleep 60\n");
  fs::permissions(bin / "update-desktop-database", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  LogCapture logs;
  ASSERT_TRUE(register_scheme_handlers(paths, {"mavo"}).ok());
  pid_t pid = 0;
  for (int i = 0; i < 500 && !pid; ++i) {
    if (fs::exists(root / "tool.pid"))
      pid = std::stoi(read_file(root / "tool.pid"));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(pid, 0) << "the tool never started";
  EXPECT_EQ(::kill(pid, 0), 0) << "registration returned while the tool still runs";
  EXPECT_TRUE(logs.records().empty());
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_for_log(logs, "update-desktop-database ended with signal 15"));
}

// The scheme before the bad one stays registered and the one after it is not attempted. Both files
// prove this: the list has a single key, and the MimeType line ends right after mavo.
TEST_F(DesktopEntryTest, StopsAtTheFirstFailure) {
  auto status = register_scheme_handlers(paths, {"mavo", "bad scheme", "quenmar"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "\"bad scheme\" is not a URL scheme");
  EXPECT_EQ(read_file(mimeapps()),
            "[Default Applications]\nx-scheme-handler/mavo=net.quenmar.client.desktop;\n");
  EXPECT_NE(read_file(entry()).find("\nMimeType=x-scheme-handler/mavo;\n"), std::string::npos);

  // A configuration folder that cannot exist fails the first scheme.
  fs::remove_all(paths.config_home);
  spit(paths.config_home, "not a folder");
  status = register_scheme_handlers(paths, {"mavo"});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("could not create"), std::string::npos) << status.error();
}

// A list kept elsewhere and linked into the configuration folder must remain a link. Replacing the
// link with a new file would leave the real list unchanged and cut the connection between the two.
TEST_F(DesktopEntryTest, LinkedListIsWrittenThroughTheLink) {
  auto real = root / "dotfiles" / "mimeapps.list";
  spit(real, "[Default Applications]\n");
  fs::create_directories(paths.config_home);
  fs::create_symlink(real, mimeapps());
  ASSERT_TRUE(register_scheme_handlers(paths, {"mavo"}).ok());
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_EQ(read_file(real), "[Default Applications]\nx-scheme-handler/mavo=net.quenmar.client.desktop;\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST(DeepLinkService, HoldsNoCurrentLinksBesideTheCommandLine) {
  // A link the desktop hands over is an argument of the launch, which start-up
  // routes on its own; reporting it again here would route it twice.
  Context ctx;
  ctx.services = {{"deep-link", {{"desktop", {{"schemes", {"mavo", "quenmar"}}}}}}};
  std::vector<std::string> args = {"/opt/q/quen-mar", "mavo://h:1"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must stay alive and unchanged while argv is
  // in use. The closing null pointer follows the convention of main() and is not counted in the
  // size passed on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto links = make_deep_link_service(ctx, static_cast<int>(args.size()), argv.data())->current_links();
  ASSERT_TRUE(links.ok());
  // The call succeeds but holds no value, which differs both from an error and from an empty list.
  EXPECT_FALSE(links->has_value());
}
