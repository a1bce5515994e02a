// The parts of the window shell that need no display: the event-loop queue
// and the single-instance hand-over, run on a real GLib main context.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "config.hpp"
#include "fake_app.hpp"
#include "scoped_env.hpp"
#include "shell/frame_rules.hpp"
#include "shell/instance_message.hpp"
#include "shell/main_queue.hpp"
#include "shell/single_instance.hpp"
#include "temp_dir.hpp"

namespace quenmar::shell {
namespace {

namespace fs = std::filesystem;

// Turns the default main context until the condition holds or the time is up.
bool iterate_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The monotonic clock keeps the deadline right even if the system time is changed during a test.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the first turn, so one that already holds returns true without
  // dispatching anything.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // FALSE makes the turn non-blocking. A blocking turn could sleep with no source ready, and
    // then neither the deadline nor a flag set by another thread would be looked at.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using quenmar::testing::TempDir;

// Whether the engine would stop a main-frame load of the address under the
// rules: the first rule blocks, any later one that matches lifts it. The
// engine's expressions are a subset of ECMAScript's, matched without case.
bool stopped_by(const std::string& rules, const std::string& address) {
  // An address that no rule matches is left alone, so the answer starts as false.
  bool stopped = false;
  for (const auto& rule : nlohmann::json::parse(rules)) {
    std::regex filter(rule["trigger"]["url-filter"].get<std::string>(),
                      std::regex::ECMAScript | std::regex::icase);
    // This searches rather than matches the whole string, so a filter that should hold only at the
    // start of the address must anchor itself.
    if (!std::regex_search(address, filter)) continue;
    // Plain assignment lets the last matching rule decide: a "block" followed by a matching rule
    // of another type goes true, then false.
    stopped = rule["action"]["type"] == "block";
  }
  return stopped;
}

// The web view's check must stop exactly the http and https documents whose
// host the client does not trust; anything it let through would be put to
// the navigation policy only after its request had gone out.
TEST(FrameRules, StopTheMainFrameExactlyWhereTheSiteEnds) {
  const char* addresses[] = {
      "https://quenmar.net/",
      "https://www.quenmar.net/play?connect=1.2.3.4%3A5",
      "https://forum.quenmar.net:8443/t/1",
      "https://a.b.quenmar.net/",
      "https://quenmar.net./x",
      "https://user:pw@quenmar.net/",
      "https://quenmar.net@evil.example/",
      "https://evil.example/?quenmar.net/",
      "https://evilquenmar.net/",
      "https://quenmar.net.evil.example/",
      "https://quenmarxnet/",
      "http://127.0.0.1:8000/",
      "http://127.0.0.1/",
      "http://127.0.0.2:8000/",
      "http://127.0.0.10/",
      "http://127.0.0.1.evil.example/",
      "http://localhost:8000/",
  };
  for (const char* origin : {"https://quenmar.net", "https://www.quenmar.net", "http://127.0.0.1:8000"}) {
    // The variable stays set for the whole pass, so the rules and the later is_trusted_host
    // answers are worked out under the same origin.
    quenmar::testing::ScopedEnv env("MAVO_ORIGIN", origin);
    const std::string rules = main_frame_rules(trusted_host_set());
    for (const char* address : addresses) {
      auto url = Url::parse(address);
      ASSERT_TRUE(url.ok()) << address;
      // A host that gets no answer counts as untrusted, so the rules are expected to stop it.
      bool trusted = is_trusted_host(url->host()).value_or(false);
      // The rules are given the parsed and serialised address, not the raw text of the table. The
      // comparison fails both when an untrusted host gets through and when a trusted one is
      // stopped.
      EXPECT_EQ(stopped_by(rules, url->href()), !trusted) << origin << " " << address;
    }
    // Two of these carry an http or https address inside another scheme, so a filter not tied to
    // the start of the address would wrongly stop them.
    for (const char* other : {"about:blank", "blob:http://127.0.0.2/0d9c", "data:text/html,https://x/"})
      EXPECT_FALSE(stopped_by(rules, other)) << origin << " " << other;
  }
}

TEST(InstanceMessage, DecodesWhatItEncodesAndRefusesBadInput) {
  // The empty argument in the middle must survive the round trip rather than be skipped or taken
  // as the end of the list.
  InstanceMessage sample{{"/opt/quen-mar", "", "mavo://1.2.3.4:5"}, "/home/p"};
  std::string good = encode_instance_message(sample);
  std::string many(INSTANCE_MAGIC);
  // The explicit length of 2 keeps the NUL; building the string from the literal alone would stop
  // before it.
  many += std::string("/\0", 2);
  // The <= makes this loop append MAX_INSTANCE_ARGS + 1 entries, one past the limit.
  for (std::size_t i = 0; i <= MAX_INSTANCE_ARGS; ++i) many += std::string("a\0", 2);

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a whole message", good, true},
      {"no magic line", good.substr(INSTANCE_MAGIC.size()), false},
      {"cut before the last NUL", good.substr(0, good.size() - 1), false},
      {"magic only", std::string(INSTANCE_MAGIC), false},
      {"one argument too many", many, false},
      {"larger than the limit",
       std::string(INSTANCE_MAGIC) + std::string(MAX_INSTANCE_MESSAGE_BYTES, 'x') + '\0', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_instance_message(c.bytes);
    // This has to be fatal: the fields below may be read only when decoding succeeded.
    ASSERT_EQ(decoded.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded->args, sample.args);
      EXPECT_EQ(decoded->cwd, sample.cwd);
    }
  }
}

TEST(InstanceMessage, RepairsArgumentsThatAreNotUtf8) {
  auto decoded = decode_instance_message(encode_instance_message({{"quen-mar", "bad\xff"}, "/"}));
  ASSERT_TRUE(decoded);
  // The byte 0xFF never occurs in valid UTF-8. It comes back as EF BF BD, the encoding of U+FFFD,
  // and the text before it is kept.
  EXPECT_EQ(decoded->args[1], "bad\xEF\xBF\xBD");
}

TEST(MainQueue, RunsAtOnceOnTheMainThreadAndLaterFromOthers) {
  MainQueue queue;
  int ran = 0;
  ASSERT_TRUE(queue.post([&] { ++ran; }));
  // The loop has not been turned since the post, so a count of 1 means the work ran inside post
  // itself.
  EXPECT_EQ(ran, 1);

  std::atomic<bool> other_ran{false};
  // Joining first proves that post returned without waiting for the work. The work stores
  // on_main_thread(), so the wait below succeeds only if it ran there.
  std::thread([&] { EXPECT_TRUE(queue.post([&] { other_ran = queue.on_main_thread(); })); }).join();
  EXPECT_FALSE(other_ran);
  EXPECT_TRUE(iterate_until([&] { return other_ran.load(); }));
}

// A burst of posts is run a slice per turn, in order, with the loop's other
// sources dispatched between the slices.
TEST(MainQueue, ABurstOfPostsIsRunASliceAtATime) {
  MainQueue queue;
  constexpr int POSTS = 1000;
  std::vector<int> ran;
  // The join puts all 1000 posts in the queue before the loop turns. From then on only this thread
  // touches the vector, so it needs no lock.
  std::thread([&] {
    for (int i = 0; i < POSTS; ++i) EXPECT_TRUE(queue.post([&ran, i] { ran.push_back(i); }));
  }).join();
  int other_turns = 0;
  std::vector<std::size_t> seen_by_other;
  std::function<void()> other_turn = [&] {
    ++other_turns;
    seen_by_other.push_back(ran.size());
  };
  // A zero interval makes this source ready on every turn. GLib takes a plain function pointer, so
  // the lambda captures nothing and reaches other_turn through the data pointer.
  auto other = g_timeout_add(
      0,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      &other_turn);
  EXPECT_TRUE(iterate_until([&] { return ran.size() == POSTS; }));
  // The source holds the address of a local, so it must be gone before other_turn goes out of
  // scope.
  g_source_remove(other);
  for (int i = 0; i < static_cast<int>(ran.size()); ++i) ASSERT_EQ(ran[i], i);
  // The other source saw the queue part done at least once.
  EXPECT_TRUE(std::any_of(seen_by_other.begin(), seen_by_other.end(),
                          [](std::size_t n) { return n > 0 && n < POSTS; }))
      << other_turns << " turns of the other source";
  // Each count seen must fall on a slice boundary or be the full total. With a slice of 300, for
  // example, 0, 300, 600, 900 and 1000 would pass and 450 would not.
  for (std::size_t n : seen_by_other) EXPECT_EQ(n % MAX_WORK_PER_TURN == 0 || n == POSTS, true) << n;
}

TEST(MainQueue, CallFromAnotherThreadWaitsForTheAnswer) {
  MainQueue queue;
  std::atomic<int> answer{0};
  // call blocks its thread until the loop has run the work, so it is made from a second thread
  // while this one turns the loop.
  std::thread caller([&] { answer = queue.call<int>([] { return 42; }, -1); });
  // Any non-zero value ends the wait, so a fallback of -1 shows up at once as a wrong answer
  // instead of a timeout.
  EXPECT_TRUE(iterate_until([&] { return answer.load() != 0; }));
  caller.join();
  EXPECT_EQ(answer, 42);
}

TEST(MainQueue, AfterTheLoopEndedPostsFailAndWaitersAreReleased) {
  MainQueue queue;
  std::atomic<int> answer{0};
  std::thread caller([&] { answer = queue.call<int>([] { return 42; }, -1); });
  // Let the call get queued, then end the loop without running it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.close();
  caller.join();
  // Getting the fallback rather than 42 shows that the waiter was released without its work being
  // run.
  EXPECT_EQ(answer, -1);
  // On the main thread a post would otherwise run at once, so this shows that closing ends that
  // path too.
  EXPECT_FALSE(queue.post([] {}));
  Status from_other;
  std::thread([&] { from_other = queue.post([] {}); }).join();
  EXPECT_FALSE(from_other);
  EXPECT_EQ(from_other.error(), "the event loop has ended");
}

// No lock guards the messages: the tests read them on the thread that turns the loop and rely on
// the callback running there as well.
struct Inbox {
  std::vector<InstanceMessage> messages;
};

// The callback keeps a reference to the inbox, so the inbox must outlive the server; the tests
// declare it first for that reason. A failed claim gives null, which callers must check.
std::unique_ptr<InstanceServer> start_primary(const fs::path& dir, Inbox& received) {
  auto claim = claim_instance(dir, {{"first"}, "/"});
  EXPECT_EQ(claim.kind, InstanceClaim::Kind::Primary) << claim.reason;
  if (!claim.server) return nullptr;
  claim.server->start([&received](InstanceMessage m) { received.messages.push_back(std::move(m)); });
  return std::move(claim.server);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir tmp("shell");
  fs::path dir = tmp.path() / "net.quenmar.client";
  Inbox received;
  auto server = start_primary(dir, received);
  ASSERT_TRUE(server);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  std::atomic<bool> done{false};
  InstanceClaim second;
  // The second claim runs on its own thread so that this one is free to turn the loop that serves
  // the first.
  std::thread launch([&] {
    second = claim_instance(dir, {{"/opt/quen-mar", "mavo://1.2.3.4:5"}, "/work"});
    done = true;
  });
  EXPECT_TRUE(iterate_until([&] { return done.load(); }));
  launch.join();
  EXPECT_EQ(second.kind, InstanceClaim::Kind::HandedOver);
  // The loop is not turned again once done is seen, so the message must already have been
  // delivered by then.
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].args, (std::vector<std::string>{"/opt/quen-mar", "mavo://1.2.3.4:5"}));
  EXPECT_EQ(received.messages[0].cwd, "/work");
}

TEST(SingleInstance, StaleSocketFromAnEndedClientIsReplaced) {
  TempDir tmp("shell");
  fs::path dir = tmp.path() / "net.quenmar.client";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);  // too open: made private again
  // A socket file nobody listens on, as a crashed client leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Binding creates the socket file and closing the descriptor does not remove it. While the file
  // remains, another bind to the same path fails, so the claim has to clear it away.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  Inbox received;
  auto server = start_primary(dir, received);
  ASSERT_TRUE(server);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SingleInstance, RefusesADirectoryThatIsASymbolicLink) {
  TempDir tmp("shell");
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "net.quenmar.client");
  auto claim = claim_instance(tmp.path() / "net.quenmar.client", {{"x"}, "/"});
  // The link leads to a real, usable directory, so it is the link itself that is refused.
  EXPECT_EQ(claim.kind, InstanceClaim::Kind::Unavailable);
  EXPECT_FALSE(claim.reason.empty());
}

// Sends raw bytes as a launch would, and closes the sending side.
void send_raw(const fs::path& dir, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // A connect to a listening socket completes through its backlog before the server accepts, so
  // this works while the loop stands still.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A large message can fill the socket buffer and block the sender until the loop reads it.
  // Sending on this thread, which also turns the loop, could then hang. The captures are copies
  // because the detached thread outlives this call.
  std::thread writer([fd, bytes] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // If the server closes early, MSG_NOSIGNAL turns the SIGPIPE that would end the test process
      // into a failed send.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  });
  writer.detach();
}

TEST(SingleInstance, MoreLaunchesAtOnceThanAreReadTogetherAreAllTaken) {
  TempDir tmp("shell");
  fs::path dir = tmp.path() / "net.quenmar.client";
  Inbox received;
  auto server = start_primary(dir, received);
  ASSERT_TRUE(server);
  testing::LogCapture logs;
  // The loop is not running while they connect, as when the client is busy:
  // all of them are queued at once when it comes back.
  const std::size_t launches = MAX_PENDING_CONNECTIONS + 4;
  for (std::size_t i = 0; i < launches; ++i)
    send_raw(dir, encode_instance_message({{"quen-mar", "launch " + std::to_string(i)}, "/"}));
  EXPECT_TRUE(iterate_until([&] { return received.messages.size() == launches; }));
  std::set<std::string> seen;
  for (const auto& m : received.messages) seen.insert(m.args.back());
  // Each launch carries its own number, so a lost message made up for by a duplicate would pass
  // the count above but fail here. Order is not checked.
  EXPECT_EQ(seen.size(), launches);
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());

  // Once the queue is empty, a later launch is taken as before.
  send_raw(dir, encode_instance_message({{"quen-mar", "later"}, "/"}));
  EXPECT_TRUE(iterate_until([&] { return received.messages.size() == launches + 1; }));
}

TEST(SingleInstance, BadMessagesAreDroppedWithAWarningAndTheServerGoesOn) {
  TempDir tmp("shell");
  fs::path dir = tmp.path() / "net.quenmar.client";
  Inbox received;
  auto server = start_primary(dir, received);
  ASSERT_TRUE(server);
  testing::LogCapture logs;

  struct Case {
    const char* name;
    std::string bytes;
    std::string warning_start;
  };
  const std::vector<Case> cases = {
      {"garbage", "hello", "second instance: malformed message dropped: "},
      {"too large", std::string(INSTANCE_MAGIC) + std::string(MAX_INSTANCE_MESSAGE_BYTES + 10, 'a'),
       "second instance: the arguments are too large; dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a warning left from the previous case could satisfy the wait.
    logs.clear();
    send_raw(dir, c.bytes);
    // A dropped message leaves no trace in the inbox, so the warning is the sign that it was
    // handled. Only the start of the text is compared, which leaves room for details after it.
    EXPECT_TRUE(iterate_until([&] {
      for (const auto& m : logs.messages(log::Level::Warn))
        if (m.rfind(c.warning_start, 0) == 0) return true;
      return false;
    }));
    EXPECT_TRUE(received.messages.empty());
  }

  send_raw(dir, encode_instance_message({{"quen-mar", "after"}, "/"}));
  EXPECT_TRUE(iterate_until([&] { return !received.messages.empty(); }));
  // Exactly one message shows that neither bad case was delivered late.
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].args.back(), "after");
}

}  // namespace
}  // namespace quenmar::shell
