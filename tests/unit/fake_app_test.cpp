#include "fake_app.hpp"

#include <gtest/gtest.h>

using namespace quenmar;
using namespace quenmar::testing;

// The fake shell is shared by every module's tests; these pin the behaviour
// that they rely on.
TEST(FakeApp, WindowsByLabelAndPostedWork) {
  FakeApp app;
  EXPECT_EQ(app.get_window("game"), nullptr);
  WindowSpec spec;
  spec.label = "game";
  spec.content = WindowContent::external("https://quenmar.net/");
  ASSERT_TRUE(app.create_window(spec).ok());
  auto w = app.fake_window("game");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w->url(), "https://quenmar.net/");
  w->fail.insert("navigate");
  EXPECT_FALSE(w->navigate("https://quenmar.net/play").ok());
  int ran = 0;
  // Work posted from work on the loop runs at once, as on the real loop.
  ASSERT_TRUE(app.post([&] {
                   ran++;
                   app.post([&] { ran++; });
                 })
                  .ok());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.run_posted(), 1);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(w->close().ok());
  EXPECT_EQ(app.get_window("game"), nullptr);
}

TEST(FakeApp, LogCaptureSeesDebugRecords) {
  LogCapture logs;
  log::debug(log::LIB, "routine {}", 1);
  EXPECT_TRUE(logs.has("routine 1"));
  EXPECT_EQ(logs.messages(log::Level::Debug).size(), 1u);
}
