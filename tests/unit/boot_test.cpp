// The boot window: its parameters, the configuration handed to the page,
// status pushes and the navigation policy.
#include "boot.hpp"

#include <gtest/gtest.h>

#include "assets.hpp"
#include "fake_app.hpp"
#include "handoff_recorder.hpp"
#include "scoped_env.hpp"

namespace quenmar {
namespace {

using testing::FakeApp;
using testing::HandoffRecorder;
using testing::LogCapture;
using testing::ScopedEnv;

TEST(BootConfig, ScriptCarriesTheKeysInOrderAsCompactJson) {
  struct Case {
    std::string name;
    const char* env;
    std::string origin_json;
  };
  std::vector<Case> cases = {
      {"built-in origin", nullptr, "\"https://quenmar.net\""},
      {"origin from the environment, trailing slashes removed", "http://127.0.0.1:8123//",
       "\"http://127.0.0.1:8123\""},
      {"empty origin stays empty", "", "\"\""},
      {"quotes and backslashes are escaped", "http://a\"b\\c", "\"http://a\\\"b\\\\c\""},
      {"non-ASCII text is kept", "https://caf\xc3\xa9.example", "\"https://caf\xc3\xa9.example\""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each override ends before the next row sets its own.
    ScopedEnv env("MAVO_ORIGIN", c.env);
    EXPECT_EQ(boot_config_script(),
              "window.__BOOT_CFG__ = {\"origin\":" + c.origin_json +
                  ",\"scheme\":\"mavocmd\",\"timeoutMs\":12000,\"version\":\"1.38.0+1\"};")
        << c.name;
  }
}

TEST(BootWindow, IsBuiltWithItsParameters) {
  // Has to last for the whole test: the origin is read once when the window is built and again
  // when boot_config_script() is called for the comparison below.
  ScopedEnv env("MAVO_ORIGIN", nullptr);
  FakeApp app;
  ASSERT_TRUE(create_boot_window(app));
  auto boot = app.fake_window("boot");
  // The fake keeps the spec it was given, and everything below reads it through this pointer.
  ASSERT_NE(boot, nullptr);
  const WindowSpec& s = boot->spec;
  EXPECT_EQ(s.content.kind, WindowContent::Kind::Local);
  EXPECT_EQ(s.content.value, "index.html");
  EXPECT_EQ(s.title, "Quenmar");
  EXPECT_EQ(s.width, 620);
  EXPECT_EQ(s.height, 380);
  EXPECT_FALSE(s.min_width || s.min_height);
  EXPECT_FALSE(s.resizable);
  EXPECT_TRUE(s.minimizable);
  EXPECT_FALSE(s.maximizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.center);
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.fullscreen);
  ASSERT_TRUE(s.background);
  // The channels are gathered as ints so that one comparison covers all four and a failure prints
  // numbers.
  EXPECT_EQ(std::vector<int>({s.background->r, s.background->g, s.background->b, s.background->a}),
            std::vector<int>({11, 11, 13, 255}));
  EXPECT_FALSE(s.drag_drop_handler);
  EXPECT_FALSE(s.zoom_hotkeys);
  EXPECT_FALSE(s.user_agent);
  EXPECT_EQ(s.init_script, boot_config_script());
  ASSERT_TRUE(s.on_navigation);

  // The handler carries the application with it: a command reaches the table.
  HandoffRecorder handoffs;
  // False cancels the navigation, yet the command has already run by then: the ready flag is set
  // and a launch is tried. The recorder is created after the window, so handoffs are looked up
  // when a command runs and not when the handler is made.
  EXPECT_FALSE(s.on_navigation("mavocmd://boot/ready?ua=x"));
  EXPECT_TRUE(app.state().boot_ready.load());
  EXPECT_EQ(handoffs.calls, std::vector<std::string>{"try_launch"});
}

TEST(BootWindow, ShellErrorIsReturned) {
  FakeApp app;
  app.create_window_error = "no display";
  Status st = create_boot_window(app);
  ASSERT_FALSE(st);
  // The shell's text must come back unchanged, with no prefix.
  EXPECT_EQ(st.error(), "no display");
}

TEST(BootScript, TextTravelsAsAJsonStringLiteral) {
  struct Case {
    std::string name, function, text, argument;
  };
  // The control-character row passes its length, 6, because the text contains a NUL at which a
  // plain literal would end. In the script-like row the quote is escaped, so the rest stays inside
  // the string instead of closing the call.
  std::vector<Case> cases = {
      {"plain text", "status", "Starting\xe2\x80\xa6", "\"Starting\xe2\x80\xa6\""},
      {"quote, backslash and line break", "status", "a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"other control characters", "status", std::string("t\tx\x01\0y", 6), "\"t\\tx\\u0001\\u0000y\""},
      {"script-like text stays inert", "error", "\"); alert(1); (\"", "\"\\\"); alert(1); (\\\"\""},
      {"slashes are not escaped", "status", "</script>", "\"</script>\""},
      {"text that is not UTF-8 becomes empty", "error", "bad \xff byte", "\"\""},
  };
  for (const auto& c : cases) {
    // The script does nothing when the page has not defined window.__boot yet, and the catch
    // swallows whatever the page's function throws, so a status push cannot disturb a page that is
    // still loading.
    EXPECT_EQ(boot_script(c.function, c.text),
              "try { window.__boot && window.__boot." + c.function + "(" + c.argument + "); } catch (e) {}")
        << c.name;
  }
}

TEST(BootPush, QueuesTheStatusScriptForTheBootWindowOnly) {
  FakeApp app;
  LogCapture logs;
  boot_push(app, "Checking for updates\xe2\x80\xa6");  // no window yet: nothing happens
  app.run_posted();

  auto game = app.add_window("game");
  auto boot = app.add_window("boot");
  boot_push(app, "Checking for updates\xe2\x80\xa6");
  // The caller returns before the event loop has looked at any window.
  EXPECT_TRUE(boot->calls.empty());
  app.run_posted();
  EXPECT_EQ(boot->scripts,
            std::vector<std::string>{boot_script("status", "Checking for updates\xe2\x80\xa6")});
  EXPECT_TRUE(game->calls.empty());

  boot->fail.insert("eval");
  boot_push(app, "Downloading update\xe2\x80\xa6 5%");
  app.run_posted();
  app.post_fails = true;
  boot_push(app, "Downloading update\xe2\x80\xa6 6%");
  app.post_fails = false;
  ASSERT_TRUE(boot->close());
  boot_push(app, "Starting\xe2\x80\xa6");
  app.run_posted();
  EXPECT_EQ(boot->scripts.size(), 1u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(BootNavigation, AllowsLocalPagesAndLocalhostOnly) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::string local = std::string(LOCAL_SCHEME);
  std::vector<Case> cases = {
      {local + "://localhost/index.html", true},
      {local + "://localhost/", true},
      {"about:blank", true},
      {"blob:" + local + "://localhost/6c3a-41", true},
      {"data:text/html,hello", true},
      {"http://localhost/", true},
      {"https://localhost:5173/app", true},
      {"http://LOCALHOST:1/", true},
      {"http://dev.localhost/", true},
      {"https://a.b.localhost:8443/", true},
      {"http://localhost.evil.example/", false},
      {"http://notlocalhost/", false},
      {"http://127.0.0.1:8080/", false},
      {"https://quenmar.net/", false},
      {"https://www.quenmar.net/play", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mavo://connect/1.2.3.4:27015", false},
      {"ws://localhost/", false},
      {"", false},
      {"no scheme here", false},
  };
  FakeApp app;
  LogCapture logs;
  HandoffRecorder handoffs;
  for (const auto& c : cases) EXPECT_EQ(on_boot_navigation(app, c.address), c.allowed) << c.address;
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(app.opened.empty());
  EXPECT_TRUE(handoffs.calls.empty());
}

TEST(BootNavigation, CommandsAreDispatchedAndCancelled) {
  ScopedEnv env("MAVO_ORIGIN", nullptr);
  FakeApp app;
  HandoffRecorder handoffs;
  LogCapture logs;
  EXPECT_FALSE(on_boot_navigation(app, "mavocmd://boot/ready?ua=Agent%2F1"));
  EXPECT_TRUE(app.state().boot_ready.load());
  // The agent is stored decoded: "Agent%2F1" becomes "Agent/1".
  EXPECT_EQ(app.state().reported_user_agent, std::optional<std::string>("Agent/1"));
  EXPECT_TRUE(logs.has("bridge command boot/ready"));

  EXPECT_FALSE(on_boot_navigation(app, "mavocmd://boot/browser"));
  // The recorder was not cleared in between, so this also fixes the order of the two commands. The
  // address opened is the built-in origin, which is why MAVO_ORIGIN is overridden above.
  EXPECT_EQ(handoffs.calls, (std::vector<std::string>{"try_launch", "open_external https://quenmar.net"}));
}

}  // namespace
}  // namespace quenmar
