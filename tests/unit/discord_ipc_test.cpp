#include "discord_ipc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "fake_app.hpp"
#include "ipc_peer.hpp"
#include "presence.hpp"
#include "temp_dir.hpp"

using namespace quenmar;
using namespace std::chrono_literals;
using nlohmann::json;
using quenmar::testing::IpcPeer;
using quenmar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The handshake test spells this number out again in its expected payload, so the two must change
// together.
const std::string APP_ID = "123456789012345678";

// Makes the file (and its folders) below the test folder, holding one byte.
fs::path touch(const TempDir& dir, const std::string& rel) {
  fs::path p = dir / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p).put('x');
  return p;
}

// The map is captured by copy, so the lookup stays usable after the caller's temporary is gone. A
// name that is not in the map gives nullopt, as an unset variable would, while a name mapped to ""
// gives an empty string.
discord_ipc::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The order of the entries is the expected search order, which the sub-directory test walks from
// top to bottom. The first entry stands for the directory itself, and the others end in a slash
// because the file name is appended directly.
const std::vector<std::string> SUB_DIRECTORIES = {
    "",
    "app/com.discordapp.Discord/",
    "app/dev.vencord.Vesktop/",
    ".flatpak/com.discordapp.Discord/xdg-run/",
    ".flatpak/dev.vencord.Vesktop/xdg-run/",
    "snap.discord-canary/",
    "snap.discord/",
};

// A client connected to a peer whose script answers the handshake and then
// goes on with the test's own steps.
struct Connected {
  // Members are destroyed in reverse order: the client goes first, then the peer, and the folder
  // holding the socket last. The peer's path is also built from dir, so dir must stay declared
  // above it.
  TempDir dir;
  IpcPeer peer{dir.path() / "discord-ipc-0"};
  // Shared with the script, which fills it on the peer's thread. Read it after peer.join(), and
  // check the inner optional, which stays empty when no handshake frame arrived.
  std::shared_ptr<std::optional<quenmar::testing::PeerFrame>> handshake =
      std::make_shared<std::optional<quenmar::testing::PeerFrame>>();
  std::optional<discord_ipc::Client> client;

  // The time-out goes to the client and also governs its later replies: the reply tests pass 150
  // ms and expect "no reply within 150 ms".
  explicit Connected(std::function<void(int)> after_handshake, std::chrono::milliseconds timeout = 5000ms) {
    peer.serve([after_handshake, hs = handshake](int fd) {
      *hs = IpcPeer::read_frame(fd);
      if (!*hs) return;
      IpcPeer::write_raw(fd, IpcPeer::frame(1, R"({"cmd":"DISPATCH","evt":"READY"})"));
      after_handshake(fd);
    });
    auto c = discord_ipc::Client::connect_path(dir.path() / "discord-ipc-0", APP_ID, timeout);
    // A failed connection leaves client empty instead of failing here, so a test has to assert
    // c.client before it uses it.
    if (c) client.emplace(std::move(*c));
  }
};

}  // namespace

TEST(FindPipe, SearchOrder) {
  TempDir t;
  fs::path r = t.path() / "run";
  fs::path a = t.path() / "a";
  fs::path b = t.path() / "b";
  fs::create_directories(r / "snapdir");
  fs::create_directories(a);
  fs::create_directories(b);
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::map<std::string, std::string> env;
    std::optional<fs::path> want;
  };
  // Two cases settle the nesting of the search. With discord-ipc-1 in the directory itself and
  // discord-ipc-0 under snap.discord/, the latter wins, so number 0 is tried in every
  // sub-directory before number 1 is tried anywhere. With SNAP set, a runtime directory of
  // run/snapdir is cut to run, so run/discord-ipc-0 is found although run/snapdir holds one too.
  std::vector<Case> cases = {
      {"no variable set", {r / "discord-ipc-0"}, {}, std::nullopt},
      {"nothing there", {}, {{"XDG_RUNTIME_DIR", r}}, std::nullopt},
      {"the runtime directory itself", {r / "discord-ipc-0"}, {{"XDG_RUNTIME_DIR", r}}, r / "discord-ipc-0"},
      {"n 9 is the last tried", {r / "discord-ipc-9"}, {{"XDG_RUNTIME_DIR", r}}, r / "discord-ipc-9"},
      {"n 10 is not tried", {r / "discord-ipc-10"}, {{"XDG_RUNTIME_DIR", r}}, std::nullopt},
      {"n comes before the sub-directories",
       {r / "discord-ipc-1", r / "snap.discord/discord-ipc-0"},
       {{"XDG_RUNTIME_DIR", r}},
       r / "snap.discord/discord-ipc-0"},
      {"the variables in order, unset and empty directories skipped",
       {b / "discord-ipc-0", t.path() / "c/discord-ipc-0"},
       {{"TMPDIR", a}, {"TMP", b}, {"TEMP", t.path() / "c"}},
       b / "discord-ipc-0"},
      {"a variable naming no directory is skipped",
       {b / "discord-ipc-3"},
       {{"XDG_RUNTIME_DIR", t.path() / "missing"}, {"TMPDIR", r / "discord-ipc-0"}, {"TMP", b}},
       b / "discord-ipc-3"},
      {"without SNAP the runtime directory is searched",
       {r / "discord-ipc-0", r / "snapdir/discord-ipc-0"},
       {{"XDG_RUNTIME_DIR", r / "snapdir"}},
       r / "snapdir/discord-ipc-0"},
      {"SNAP cuts the runtime directory at its last slash",
       {r / "discord-ipc-0", r / "snapdir/discord-ipc-0"},
       {{"XDG_RUNTIME_DIR", r / "snapdir"}, {"SNAP", "/snap/quenmar/1"}},
       r / "discord-ipc-0"},
      {"SNAP leaves the other variables alone",
       {a / "discord-ipc-0"},
       {{"TMPDIR", a}, {"SNAP", "/snap/quenmar/1"}},
       a / "discord-ipc-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) {
      fs::create_directories(f.parent_path());
      std::ofstream(f).put('x');
    }
    EXPECT_EQ(discord_ipc::find_pipe(env_of(c.env)), c.want);
    // The cases share one folder tree, so a file left behind could win the search of a later case.
    // The directories may stay, as a directory without a candidate in it is passed over.
    for (const auto& f : c.files) fs::remove(f);
  }
}

TEST(FindPipe, SubDirectoriesInOrderAndAnyKindOfFile) {
  TempDir t;
  // With a socket in every sub-directory, removing the winner each time
  // walks the whole order.
  for (const auto& sub : SUB_DIRECTORIES) touch(t, sub + "discord-ipc-4");
  // A name that merely begins like a candidate must not match. This entry stays in place during
  // the whole walk below.
  fs::create_directories(t.path() / "app/dev.vencord.Vesktop/discord-ipc-4.d");
  for (const auto& sub : SUB_DIRECTORIES) {
    SCOPED_TRACE(sub);
    auto got = discord_ipc::find_pipe(env_of({{"XDG_RUNTIME_DIR", t.path()}}));
    // Stops the test before an empty result is dereferenced and removed.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, t.path() / (sub + "discord-ipc-4"));
    fs::remove(*got);
  }
  // A directory under a candidate name is accepted as well: the search looks at whether the path
  // exists and leaves it to the connection attempt to find out what it is.
  fs::create_directories(t.path() / "discord-ipc-0");
  EXPECT_EQ(discord_ipc::find_pipe(env_of({{"XDG_RUNTIME_DIR", t.path()}})), t.path() / "discord-ipc-0");
}

TEST(Frames, HeaderIsOpcodeAndLengthLittleEndian) {
  // The length 10 is passed because the literal holds zero bytes, at the first of which a plain C
  // string would end: 4 bytes of opcode, 4 of length and 2 of payload.
  EXPECT_EQ(discord_ipc::encode_frame(1, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  // 0x0102 is 258 bytes, whose length field reads 02 01 00 00. Two different non-zero bytes are
  // needed to tell the byte order.
  std::string big(0x0102, 'x');
  EXPECT_EQ(discord_ipc::encode_frame(0x0A0B0C0D, big).substr(0, 8),
            std::string("\x0D\x0C\x0B\x0A\x02\x01\0\0", 8));
  // Keys come out sorted and without spaces, the é stays as raw UTF-8 and the newline is escaped.
  // The payload comparisons in the client tests rely on this form.
  EXPECT_EQ(discord_ipc::to_wire(json{{"v", 1}, {"client_id", "1"}, {"t", "é\n"}}),
            "{\"client_id\":\"1\",\"t\":\"é\\n\",\"v\":1}");
}

TEST(Frames, NoncesAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string n = discord_ipc::new_nonce();
    EXPECT_TRUE(quenmar::testing::is_uuid_v4(n)) << n;
    seen.insert(n);
  }
  // A repeated nonce would collapse in the set and bring the size below 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(IpcClient, HandshakeCommandAndClose) {
  // Both results are written by reference from the peer's thread, so they are declared before c
  // and outlive it.
  std::vector<quenmar::testing::PeerFrame> got;
  bool eof_after_close = false;
  Connected c([&](int fd) {
    if (auto cmd = IpcPeer::read_frame(fd)) got.push_back(*cmd);
    IpcPeer::write_raw(fd, IpcPeer::frame(1, R"({"evt":null,"data":{"details":"Ünïcode"}})"));
    if (auto close = IpcPeer::read_frame(fd)) got.push_back(*close);
    eof_after_close = IpcPeer::sees_eof(fd);
  });
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->write_frame(1, json{{"nonce", "x"}, {"cmd", "SET_ACTIVITY"}}).ok());
  auto reply = c.client->read_frame();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["data"]["details"], "Ünïcode");
  c.client->close();
  EXPECT_FALSE(c.client->write_frame(1, json::object()).ok()) << "a closed client writes nothing";
  // The join orders the peer's writes to got and eof_after_close before the reads below.
  c.peer.join();
  ASSERT_TRUE(*c.handshake);
  EXPECT_EQ((*c.handshake)->op, 0u);
  EXPECT_EQ((*c.handshake)->payload, R"({"client_id":"123456789012345678","v":1})");
  // Two frames, the command and the close: the write attempted after close() must not have reached
  // the peer.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].op, 1u);
  EXPECT_EQ(got[0].payload, R"({"cmd":"SET_ACTIVITY","nonce":"x"})");
  // Closing announces itself with opcode 2 and an empty object before the stream ends.
  EXPECT_EQ(got[1].op, 2u);
  EXPECT_EQ(got[1].payload, "{}");
  EXPECT_TRUE(eof_after_close);
}

TEST(IpcClient, RepliesThatEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(int)> peer;
    std::string error;  // empty: the reply is read
  };
  // Builds a header that announces len bytes without sending them. The opcode field uses the same
  // four-byte encoding as the length field, so the first four bytes of frame(len, "") serve as the
  // length.
  auto header = [](std::uint32_t len) {
    return IpcPeer::frame(1, "").substr(0, 4) + IpcPeer::frame(len, "").substr(0, 4);
  };
  // The wrapping {"data":""} takes 11 bytes, so 65525 letters bring the document to exactly 65536
  // bytes.
  std::string big = json{{"data", std::string(discord_ipc::MAX_REPLY_BYTES - 11, 'x')}}.dump();
  // The expected errors are compared as prefixes. In the case one byte over the limit the peer
  // sends just the header, so the client has to refuse on the announced length, without a body
  // ever arriving.
  std::vector<Case> cases = {
      {"a reply of exactly the limit is read",
       [&](int fd) { IpcPeer::write_raw(fd, IpcPeer::frame(1, big)); }, ""},
      {"a reply split over three writes is read",
       [](int fd) {
         std::string f = IpcPeer::frame(1, R"({"evt":null})");
         // The cuts fall inside both parts of the frame: 3 bytes of header, then the other 5 with
         // 2 of payload, then the rest.
         IpcPeer::write_raw(fd, f.substr(0, 3));
         std::this_thread::sleep_for(20ms);
         IpcPeer::write_raw(fd, f.substr(3, 7));
         std::this_thread::sleep_for(20ms);
         IpcPeer::write_raw(fd, f.substr(10));
       },
       ""},
      {"a reply one byte over the limit",
       [&](int fd) { IpcPeer::write_raw(fd, header(discord_ipc::MAX_REPLY_BYTES + 1)); },
       "reply of 65537 bytes is over the limit of 65536 bytes"},
      {"the end of the stream", [](int fd) { ::shutdown(fd, SHUT_WR); }, "connection closed"},
      {"the end of the stream inside a frame",
       [](int fd) {
         // Nine of the ten bytes: the whole header and the first of two payload bytes.
         IpcPeer::write_raw(fd, IpcPeer::frame(1, "{}").substr(0, 9));
         ::shutdown(fd, SHUT_WR);
       },
       "connection closed"},
      {"silence past the reply time-out", [](int) { std::this_thread::sleep_for(400ms); },
       "no reply within 150 ms"},
      {"a reply that is not JSON", [](int fd) { IpcPeer::write_raw(fd, IpcPeer::frame(1, "{nope")); },
       "reply is not JSON"},
      {"a reply that is not UTF-8", [](int fd) { IpcPeer::write_raw(fd, IpcPeer::frame(1, "\"\xff\"")); },
       "reply is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 150 ms lies between the pauses of the split reply, 40 ms together, and the 400 ms of silence
    // that must run into the time-out. Changing one of the three can turn a case into another.
    Connected conn(
        [&](int fd) {
          // The script takes in the command first, so each case plays out after the client's write
          // has arrived.
          if (!IpcPeer::read_frame(fd)) return;
          c.peer(fd);
        },
        150ms);
    ASSERT_TRUE(conn.client);
    ASSERT_TRUE(conn.client->write_frame(1, json::object()).ok());
    auto reply = conn.client->read_frame();
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error();
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
    conn.peer.join();
  }
}

TEST(IpcClient, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(int)> peer;
  };
  // Both scripts read the handshake before they fail, so the client's own write succeeds and the
  // fault shows up while it waits for the answer.
  std::vector<Case> cases = {
      {"closed before the reply", [](int fd) { (void)IpcPeer::read_frame(fd); }},
      {"a reply that is not JSON",
       [](int fd) {
         (void)IpcPeer::read_frame(fd);
         IpcPeer::write_raw(fd, IpcPeer::frame(1, "READY"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    IpcPeer peer(t.path() / "discord-ipc-0");
    peer.serve(c.peer);
    quenmar::testing::LogCapture logs;
    auto client = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", t.path()}}));
    EXPECT_FALSE(client.ok());
    // When a socket was found but the handshake failed, nothing above Debug may be logged. The
    // next test shows the contrast: finding no socket is a warning.
    for (const auto& r : logs.records()) EXPECT_EQ(r.level, log::Level::Debug) << r.message;
    peer.join();
  }
}

TEST(IpcClient, NoSocketGivesTheOneWarning) {
  TempDir t;
  quenmar::testing::LogCapture logs;
  auto none = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", t.path()}}));
  EXPECT_FALSE(none.ok());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quenmar_lib::discord::ipc");
  EXPECT_EQ(records[0].message, "find_pipe: could not find pipe");
}

// A socket file whose listener has gone: connecting to it is refused.
void dead_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// A listener that takes no connection: listen(1) and a backlog filled by
// connections of its own, so that the next connect has to wait.
class WedgedListener {
 public:
  explicit WedgedListener(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0) return;
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        full_ = errno == EAGAIN;
        ::close(c);
        break;
      }
      fillers_.push_back(c);
    }
  }
  ~WedgedListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
    fs::remove(path_);
  }
  bool full() const { return full_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
};

// Every way a candidate can fail, each at one path that connect_path is
// given: the failure is a value with its reason, logged at debug only.
TEST(IpcClient, CandidatesThatFail) {
  TempDir t;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  std::shared_ptr<WedgedListener> wedged;
  std::shared_ptr<IpcPeer> refusing;
  const std::vector<Case> cases = {
      {"a regular file", [&](const fs::path& p) { touch(t, p.filename()); }, "not a socket"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "not a socket"},
      {"a dead socket", dead_socket, "connect: Connection refused (os error 111)"},
      {"a listener that never accepts",
       [&](const fs::path& p) {
         wedged = std::make_shared<WedgedListener>(p);
         ASSERT_TRUE(wedged->full());
       },
       "connect: the listener accepted nothing within 300 ms"},
      {"a close frame answers the handshake",
       [&](const fs::path& p) {
         refusing = std::make_shared<IpcPeer>(p);
         refusing->serve([](int fd) {
           (void)IpcPeer::read_frame(fd);
           IpcPeer::write_raw(fd, IpcPeer::frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
         });
       },
       R"(handshake: refused by a close frame: code 4000, message "Invalid Client ID")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = t.path() / fmt::format("discord-ipc-{}", n++);
    c.make(path);
    quenmar::testing::LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    auto client = discord_ipc::Client::connect_path(path, APP_ID, 2000ms, 300ms);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{path.string() + ": " + c.error});
    EXPECT_EQ(logs.records().size(), 1u);
  }
  refusing->join();
}

// The search goes on past every candidate that fails to the player's own
// Discord at a later place, which gets the handshake.
TEST(IpcClient, TheSearchGoesOnPastEveryFailure) {
  TempDir t;
  touch(t, "discord-ipc-0");
  dead_socket(t.path() / "app/com.discordapp.Discord/discord-ipc-0");
  fs::create_directories(t.path() / "app/dev.vencord.Vesktop");
  IpcPeer refusing(t.path() / "app/dev.vencord.Vesktop/discord-ipc-0");
  refusing.serve([](int fd) {
    (void)IpcPeer::read_frame(fd);
    IpcPeer::write_raw(fd, IpcPeer::frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
  });
  IpcPeer own(t.path() / "discord-ipc-1");
  own.serve_like_discord();
  quenmar::testing::LogCapture logs;
  auto client = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", t.path()}}));
  ASSERT_TRUE(client.ok()) << client.error();
  client->close();
  own.join();
  refusing.join();
  ASSERT_FALSE(own.frames().empty());
  EXPECT_EQ(own.frames()[0].op, 0u);
  auto at = [&](const std::string& rel) { return (t.path() / rel).string() + ": "; };
  EXPECT_EQ(logs.messages(log::Level::Debug),
            (std::vector<std::string>{
                at("discord-ipc-0") + "not a socket",
                at("app/com.discordapp.Discord/discord-ipc-0") + "connect: Connection refused (os error 111)",
                at("app/dev.vencord.Vesktop/discord-ipc-0") +
                    R"(handshake: refused by a close frame: code 4000, message "Invalid Client ID")",
            }));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());

  // With no Discord of the player's own the last failure is the answer,
  // without the warning meant for a search that found nothing.
  TempDir bare;
  dead_socket(bare.path() / "discord-ipc-0");
  logs.clear();
  auto none = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", bare.path()}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "connect: Connection refused (os error 111)");
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

// A listening socket that the kernel records as another user's: it is bound
// here and put to listen by a child process that has switched to that user
// first; this process keeps the listening descriptor after the child ends.
class ForeignListener {
 public:
  ForeignListener(const fs::path& path, uid_t uid) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      bool as_other =
          ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
      ::_exit(as_other && ::listen(fd_, 8) == 0 ? 0 : 1);
    }
    int status = -1;
    if (child > 0) ::waitpid(child, &status, 0);
    ok_ = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~ForeignListener() {
    ::close(fd_);
    fs::remove(path_);
  }
  bool ok() const { return ok_; }

  // The bytes that the connections waiting on the listener carry.
  std::string received() {
    std::string out;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      char buf[256];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, n);
      ::close(fd);
    }
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(IpcClient, OnlyASocketOfThePlayersOwnUserIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  TempDir t;
  ForeignListener foreign(t.path() / "discord-ipc-0", 65534);
  ASSERT_TRUE(foreign.ok());
  const std::string skipped =
      (t.path() / "discord-ipc-0").string() + ": skipped, its listener is another user";

  quenmar::testing::LogCapture logs;
  auto alone = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", t.path()}}));
  EXPECT_FALSE(alone.ok());
  EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{skipped});
  EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{"find_pipe: could not find pipe"});
  auto direct = discord_ipc::Client::connect_path(t.path() / "discord-ipc-0", APP_ID);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "the socket belongs to another user");

  // The search goes on past it to the player's own socket.
  logs.clear();
  IpcPeer own(t.path() / "discord-ipc-1");
  own.serve_like_discord();
  auto client = discord_ipc::Client::connect(APP_ID, env_of({{"XDG_RUNTIME_DIR", t.path()}}));
  ASSERT_TRUE(client.ok()) << client.error();
  client->close();
  own.join();
  ASSERT_FALSE(own.frames().empty());
  EXPECT_EQ(own.frames()[0].op, 0u);
  EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{skipped});
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());

  // Not one byte reached the other user's socket.
  EXPECT_EQ(foreign.received(), "");

  // A socket file that another user owns is passed over before a connect.
  TempDir shared;
  IpcPeer listening(shared.path() / "discord-ipc-0");
  ASSERT_EQ(::chown((shared.path() / "discord-ipc-0").c_str(), 65534, 65534), 0);
  logs.clear();
  auto owned = discord_ipc::Client::connect_path(shared.path() / "discord-ipc-0", APP_ID);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error(), "the socket belongs to another user");
  EXPECT_FALSE(listening.has_waiting_connection());
}

TEST(IpcClient, WriteToAClosedPeerFailsWithoutASignal) {
  std::signal(SIGPIPE, SIG_DFL);  // the test process would die of a stray SIGPIPE
  Connected c([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  ASSERT_TRUE(c.client);
  c.peer.join();
  Status st;
  // The peer has already shut the socket down, as it was joined above. The loop allows up to 50
  // attempts and stops at the first that reports failure.
  for (int i = 0; i < 50 && st.ok(); ++i) st = c.client->write_frame(1, json{{"i", i}});
  EXPECT_FALSE(st.ok());
}

namespace {
// Does nothing, but has to exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt a system call.
void alarm_cb(int) {}
}  // namespace

TEST(IpcClient, WritesResumeAfterSignals) {
  // The peer thread inherits a mask without SIGALRM, so every alarm lands
  // on the writing thread and interrupts its send.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  std::string received;
  // 4 MiB is far more than a socket buffer takes by default, so the write has to block and
  // continue many times while the alarms arrive.
  const std::string text(4 * 1024 * 1024, 'q');
  Connected c([&](int fd) {
    if (auto f = IpcPeer::read_frame(fd, 10000)) received = f->payload;
  });
  // The peer's thread now exists with its own mask. Without this restore the alarms would stay
  // blocked on this thread too and interrupt nothing.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(c.client);

  struct sigaction sa {
  }, old_sa{};
  sa.sa_handler = alarm_cb;  // no SA_RESTART: interrupted calls return EINTR
  sigaction(SIGALRM, &sa, &old_sa);
  // The fields are seconds and microseconds, so an alarm fires every 200 µs. The zeroed stop value
  // disarms the timer.
  itimerval every{{0, 200}, {0, 200}}, stop{};
  setitimer(ITIMER_REAL, &every, nullptr);
  Status st = c.client->write_frame(1, json{{"t", text}});
  // The timer is disarmed before the old handler returns, because an alarm under the default
  // action would kill the test process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);

  EXPECT_TRUE(st.ok()) << st.error();
  c.peer.join();
  std::string want = json{{"t", text}}.dump();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two strings of 4 MiB.
  EXPECT_TRUE(received == want) << received.size() << " of " << want.size() << " bytes arrived";
}

namespace {

// The fake Discord server of the end-to-end tests, run as its own process
// with pipes to its standard input and output.
class FakeDiscordProcess {
 public:
  // The child reads commands from the in pipe and writes events to the out pipe. O_CLOEXEC keeps
  // the original descriptors out of the child, while the copies made by dup2 onto 0 and 1 stay
  // open. After a failure pid_ remains -1 and running() is false.
  FakeDiscordProcess(const fs::path& socket, const std::string& reply) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(QUENMAR_SOURCE_DIR) + "/tests/e2e/fake_discord.py";
    std::vector<std::string> args = {"/usr/bin/python3", script,    "--socket",
                                     socket.string(),    "--reply", reply};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed on this side, so next_event can see the end of the stream once
    // the child is gone.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~FakeDiscordProcess() {
    command("quit");
    ::close(stdin_);
    if (pid_ > 0) {
      // Gives the child up to 100 waits of 20 ms, about 2 s, to leave by itself. After that it is
      // killed and reaped, so no process outlives the test.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(stdout_);
  }
  // Tells whether the spawn succeeded; it does not notice a child that exits later.
  bool running() const { return pid_ > 0; }
  void command(const std::string& line) {
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      // A pipe may accept part of the text, so the rest is sent in further rounds. Errors other
      // than an interruption are dropped silently; the caller notices when the confirmation stays
      // out.
      ssize_t n = ::write(stdin_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next event line, or null after 5 s without one.
  json next_event() {
    for (;;) {
      // One read can bring several lines or part of one. Complete lines are handed out from the
      // buffer before the pipe is polled again, and a partial line waits there for its remainder.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return nullptr;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for the fake to confirm a command, skipping other events.
  bool wait_done(const std::string& command) {
    // Looks at no more than 20 events, so a fake that keeps reporting other things cannot hold the
    // test forever. The events passed over are lost to later calls.
    for (int i = 0; i < 20; ++i) {
      json e = next_event();
      if (e.is_null()) return false;
      if (e["event"] == "done" && e["command"] == command) return true;
    }
    return false;
  }
  // The next frame event, skipping the others.
  json next_frame() {
    for (int i = 0; i < 20; ++i) {
      json e = next_event();
      if (e.is_null() || e["event"] == "frame") return e;
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

}  // namespace

// Our worker and IPC client against the fake server that the end-to-end
// tests use, so that the two are known to speak the same protocol. The
// worker's clock is the real one plus a skew that the test moves forward
// to get past the update spacing.
TEST(FakeDiscordServer, SpeaksWithTheWorker) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  TempDir t;
  FakeDiscordProcess fake(t.path() / "discord-ipc-0", "echo");
  ASSERT_TRUE(fake.running());
  // The worker starts after this event; earlier it might find no socket to connect to.
  ASSERT_EQ(fake.next_event()["event"], "listening");

  quenmar::testing::LogCapture logs;
  auto [tx, rx] = channel<PresenceMsg>();
  std::atomic<std::int64_t> skew_s{0};
  presence::WorkerEnv env;
  env.now = [&skew_s] { return presence::Clock::now() + std::chrono::seconds(skew_s.load()); };
  env.connect = [dir = t.path()](const std::string& id) {
    return presence::connect_to_discord(id, env_of({{"XDG_RUNTIME_DIR", dir}}));
  };
  // By pointer: clang 14 cannot capture structured bindings.
  env.wait_message = [&skew_s, messages = &rx](presence::Instant deadline) {
    // Deadlines are given in the skewed time, but the channel waits in real time, so the skew is
    // taken off again. With a skew of 16 s, a deadline 5 s ahead of the worker's clock is also 5 s
    // ahead of the real one.
    return messages->recv_until(deadline - std::chrono::seconds(skew_s.load()));
  };
  // The thread uses env, and through it skew_s and rx, by reference. It has to be joined before
  // these go out of scope.
  std::thread worker([&env] { presence::Worker(APP_ID, env).run(); });

  json hello = fake.next_frame();
  EXPECT_EQ(hello["op"], 0);
  EXPECT_EQ(hello["payload"], json({{"client_id", APP_ID}, {"v", 1}}));
  json first = fake.next_frame();
  // No message has been sent yet: the worker shows the default card on its own.
  EXPECT_EQ(first["payload"]["args"]["activity"]["details"], "In the main menu");

  const std::string shown = "discord: presence details=\"In the main menu\" state=\"\"";
  // The fake must not switch to error replies until the first exchange is over, or the first card
  // could be the one that is rejected.
  for (int i = 0; i < 200 && !logs.has(shown); ++i) std::this_thread::sleep_for(10ms);
  fake.command("reply error");
  EXPECT_TRUE(fake.wait_done("reply error"));
  tx.send(presence::Visible{false});
  json clear = fake.next_frame();
  EXPECT_TRUE(clear["payload"]["args"]["activity"].is_null());

  // The worker has finished the exchange once it logs it.
  for (int i = 0; i < 200 && !logs.has("discord: presence cleared"); ++i) std::this_thread::sleep_for(10ms);

  // Discord goes away; the next exchange finds out.
  fake.command("close");
  json closed;
  // Other events, such as the confirmation of the command, may come before the closing, so up to
  // five are examined.
  for (int i = 0; i < 5 && closed.is_null(); ++i)
    if (json e = fake.next_event(); !e.is_null() && e["event"] == "closed") closed = e;
  EXPECT_FALSE(closed.is_null());
  // The skew is moved before the message is sent, so the worker sees the later time when the
  // message wakes it.
  skew_s = 16;
  tx.send(presence::Visible{true});
  bool lost = false;
  for (int i = 0; i < 200 && !lost; ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& m : logs.messages(log::Level::Info)) lost = lost || m.starts_with("discord: lost (");
  }
  EXPECT_TRUE(lost);

  auto [ack, acked] = channel<std::monostate>();
  tx.send(presence::Shutdown{std::move(ack)});
  // Shutdown has to be acknowledged within 1.5 s even though the connection is lost.
  EXPECT_EQ(acked.recv_for(1500ms).status, RecvStatus::Message);
  worker.join();
  // The full list of warnings is compared: the rejected card is the single one, and the lost
  // connection was reported at Info.
  EXPECT_EQ(
      logs.messages(log::Level::Warn),
      std::vector<std::string>{
          R"(discord: rejected the card: {"code":4000,"message":"child \"activity\" fails because [fake rejection]"})"});
}
