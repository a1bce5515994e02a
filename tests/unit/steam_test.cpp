// The broker state and the pairing token: start-up, page pairing, the token
// file and its rules, forgetting, game directories and start_broker.
#include "steam.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "broker_fixtures.hpp"
#include "fake_app.hpp"

namespace quenmar {
namespace {

using testing::FakeApp;
using testing::held_token;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The expected texts are compared whole, so a change of wording in the broker has to be made here
// too.
constexpr const char* NO_SIDECAR_AT_START =
    "no steam-broker sidecar bundled - Steam-authed servers will not be joinable";
constexpr const char* NOT_PAIRED = "steam broker: not paired yet (the game page pairs it on sign-in)";
constexpr const char* RESUMING = "steam broker: resuming a stored pairing";
constexpr const char* NO_SIDECAR_NOTICE =
    "steam broker: no sidecar beside the client binary - Steam-authed servers will not be joinable (build "
    "with "
    "`cmake --build build --target steam-broker-dev`, or set MAVO_STEAM_BROKER for a dev run)";

// Keeps only the nine permission bits of st_mode. The full field also holds the file type, so a
// regular file would not compare equal to 0600.
mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Tells a file that was left alone from one that was replaced. Equal content cannot show that, but
// a new file put in place of the old one has another inode number.
ino_t file_inode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Each test gets its own folder, app and log capture, while BROKER_STATE is shared by the whole
// process. It is therefore reset on both sides of a test, so that a token, path or flag never
// reaches the next one.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_broker_state();
    // Only the path is set. The folder is not created, and some tests rely on finding it absent or
    // on putting a plain file at "config".
    app.config_path = dir / "config" / "net.quenmar.client";
    write_file(dir / "sidecar", "");
  }
  void TearDown() override { testing::reset_broker_state(); }

  std::filesystem::path token_file() { return *app.config_path / "steam-broker.token"; }
  // Sets the path directly, without init_broker and the Info line it logs. Tests can then call the
  // pairing functions alone and compare the log as a whole.
  void use_token_path() {
    std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
    BROKER_STATE.token_path = token_file();
  }
  // A sidecar that exists: start_broker then reaches relay_live, which the
  // tests hold set so that no relay thread starts.
  std::unique_ptr<ScopedEnv> with_sidecar() {
    BROKER_STATE.relay_live = true;
    return std::make_unique<ScopedEnv>("MAVO_STEAM_BROKER", (dir / "sidecar").string());
  }
  // No sidecar: start_broker's only trace is its notice.
  std::unique_ptr<ScopedEnv> without_sidecar() {
    return std::make_unique<ScopedEnv>("MAVO_STEAM_BROKER", "");
  }

  TempDir dir;
  FakeApp app;
  LogCapture logs;
};

// Each row prepares the file, runs init_broker on a new app, then checks the held token, the Info
// lines and whether a token path was stored.
TEST_F(Broker, InitReadsTheStoredTokenByItsRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    // When false, the file is still written but the app is given no config path, so an existing
    // token must go unnoticed.
    bool config_dir;
    std::optional<std::string> token;
    const char* logged;
  };
  // Trimming touches the ends only: " \t tok 4 \r\n" becomes "tok 4" with its inner space kept. A
  // file with nothing left after trimming counts the same as a missing one.
  std::vector<Case> cases = {
      {"a trailing line end is trimmed", "tok-123\n", true, "tok-123", RESUMING},
      {"white space on both sides is trimmed", " \t tok 4 \r\n", true, "tok 4", RESUMING},
      {"a blank file is no pairing", "  \n\t\n", true, {}, NOT_PAIRED},
      {"an empty file is no pairing", "", true, {}, NOT_PAIRED},
      {"a file that is not UTF-8 is no pairing", "tok\xff", true, {}, NOT_PAIRED},
      {"no file is no pairing", {}, true, {}, NOT_PAIRED},
      {"no configuration directory is no pairing", "tok", false, {}, NOT_PAIRED},
  };
  for (const auto& c : cases) {
    testing::reset_broker_state();
    // The capture lives for the whole test, and the check below compares the full Info list, so
    // lines of an earlier row would fail it.
    logs.clear();
    // The row without a file follows one that wrote "tok\xff". Without this removal it would read
    // that leftover.
    std::filesystem::remove_all(*app.config_path);
    std::filesystem::create_directories(*app.config_path);
    if (c.file) write_file(token_file(), *c.file);
    FakeApp local;
    if (c.config_dir) local.config_path = app.config_path;
    // This has to follow the reset, because it also sets relay_live, which keeps init_broker from
    // starting a relay thread.
    auto env = with_sidecar();
    init_broker(local);
    EXPECT_EQ(held_token(), c.token) << c.name;
    EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{c.logged}) << c.name;
    std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
    EXPECT_EQ(BROKER_STATE.token_path.has_value(), c.config_dir) << c.name;
  }
}

// A valid token is on disk, yet it is not loaded. The missing sidecar is reported in place of
// either pairing message.
TEST_F(Broker, InitWithoutSidecarNeitherResumesNorReportsUnpaired) {
  std::filesystem::create_directories(*app.config_path);
  write_file(token_file(), "tok-123");
  auto env = without_sidecar();
  init_broker(app);
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{NO_SIDECAR_AT_START});
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(BROKER_STATE.no_sidecar_logged);  // start_broker was not called
  // The path is still known, so a later pairing is persisted.
  accept_pairing_token(app, "page-token");
  EXPECT_EQ(read_file(token_file()), "page-token");
}

// Tests both sides of each limit: 4096 bytes pass and 4097 fail, one byte passes and none fails.
TEST_F(Broker, PairingTokenLengthIsOneTo4096Bytes) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"4096 bytes are accepted", std::string(4096, 'k'), true},
      {"one byte is accepted", "k", true},
      {"4097 bytes are refused", std::string(4097, 'k'), false},
      {"an empty token is refused", "", false},
  };
  for (const auto& c : cases) {
    testing::reset_broker_state();
    logs.clear();
    use_token_path();
    // Without the folder, a refused token can be shown to leave no file, and an accepted one must
    // create the folder first.
    std::filesystem::remove_all(*app.config_path);
    // With no sidecar, start_broker starts no thread but sets no_sidecar_logged. That flag shows
    // below whether a start was attempted.
    auto env = without_sidecar();
    accept_pairing_token(app, c.token);
    if (c.accepted) {
      EXPECT_EQ(held_token(), c.token) << c.name;
      EXPECT_EQ(read_file(token_file()), c.token) << c.name;
      EXPECT_TRUE(logs.has(fmt::format("steam broker: pairing token received ({} bytes)", c.token.size())))
          << c.name;
      EXPECT_TRUE(BROKER_STATE.no_sidecar_logged) << c.name;
    } else {
      EXPECT_FALSE(held_token()) << c.name;
      EXPECT_FALSE(std::filesystem::exists(token_file())) << c.name;
      EXPECT_EQ(logs.messages(log::Level::Warn),
                std::vector<std::string>{"steam broker: ignoring an implausible pairing token"})
          << c.name;
      EXPECT_FALSE(BROKER_STATE.no_sidecar_logged) << c.name;  // no start attempt
    }
  }
}

TEST_F(Broker, SameTokenTwiceIsNotWrittenAgainButStartsAgain) {
  use_token_path();
  auto env = without_sidecar();
  accept_pairing_token(app, "tok-a");
  auto inode = file_inode(token_file());
  // The first call has already set the flag. Clearing it by hand lets the second call show that it
  // reached start_broker again.
  BROKER_STATE.no_sidecar_logged = false;
  accept_pairing_token(app, "tok-a");
  // The same inode means that the unchanged token was not written a second time.
  EXPECT_EQ(file_inode(token_file()), inode);
  EXPECT_TRUE(BROKER_STATE.no_sidecar_logged);
  auto infos = logs.messages(log::Level::Info);
  // Receipt is logged for each call, changed or not, with the size of the token: "tok-a" has 5
  // bytes.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "steam broker: pairing token received (5 bytes)"), 2);
  accept_pairing_token(app, "tok-b");
  EXPECT_NE(file_inode(token_file()), inode);
  EXPECT_EQ(read_file(token_file()), "tok-b");
}

// White space is not removed on arrival, neither in memory nor in the file. It goes when the file
// is read, so the token held after a restart can differ from the one first received.
TEST_F(Broker, TokenWithSpacesIsKeptAndComesBackTrimmed) {
  use_token_path();
  auto env = without_sidecar();
  accept_pairing_token(app, "  spaced tok \n");
  EXPECT_EQ(held_token(), "  spaced tok \n");
  EXPECT_EQ(read_file(token_file()), "  spaced tok \n");
  EXPECT_EQ(read_stored_token(token_file()), "spaced tok");
}

TEST_F(Broker, TokenFileIsReplacedWholeAndOwnerOnly) {
  use_token_path();
  std::filesystem::create_directories(*app.config_path);
  // The old text is longer than "new", so writing over it without cutting the file would leave a
  // visible tail. The wider mode set next shows that 0600 comes from the write, not from the old
  // file.
  write_file(token_file(), "old token that is longer");
  ::chmod(token_file().c_str(), 0644);
  persist_token("new");
  EXPECT_EQ(read_file(token_file()), "new");
  EXPECT_EQ(file_mode(token_file()), 0600u);
  // Nothing but the token file is left in the directory.
  std::vector<std::string> names;
  // A temporary file left behind by the write would appear here as a second name.
  for (auto& e : std::filesystem::directory_iterator(*app.config_path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"steam-broker.token"});
}

TEST_F(Broker, TokenFileDirectoriesAreCreated) {
  use_token_path();
  // Both "config" and the folder below it are missing at this point, so persist_token has to
  // create two levels.
  ASSERT_FALSE(std::filesystem::exists(*app.config_path));
  persist_token("tok");
  EXPECT_EQ(read_file(token_file()), "tok");
  EXPECT_EQ(file_mode(token_file()), 0600u);
}

TEST_F(Broker, UnwritableTokenFileIsWarnedAndTheTokenKept) {
  // A plain file in the folder's place makes the write fail with "Not a directory". Unlike removed
  // permissions, this also works when the tests run as root.
  write_file(dir / "config", "a file where the directory should be");
  use_token_path();
  auto env = without_sidecar();
  accept_pairing_token(app, "tok");
  EXPECT_EQ(held_token(), "tok");
  auto warns = logs.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "steam broker: could not persist the pairing token: Not a directory (os error 20)");
  EXPECT_TRUE(BROKER_STATE.no_sidecar_logged);  // the relay is still started
}

// SetUp sets the app's config path but not BROKER_STATE.token_path. With that unset, writing and
// forgetting both pass without touching the disk or logging.
TEST_F(Broker, WithoutTokenPathTheTokenLivesInMemoryOnly) {
  persist_token("tok");
  forget_pairing();
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Broker, ForgetPairingClearsTheTokenAndRemovesTheFile) {
  use_token_path();
  persist_token("tok");
  {
    // The inner scope releases the mutex before forget_pairing clears the same field.
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    // Set by hand, so that forgetting has both a file and a held token to remove.
    BROKER_STATE.pairing_token = "tok";
  }
  forget_pairing();
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  forget_pairing();  // a missing file is no failure
  EXPECT_TRUE(logs.records().empty());

  // The next start finds no pairing.
  auto env = with_sidecar();
  init_broker(app);
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{NOT_PAIRED});
}

TEST_F(Broker, TemporaryTokenCopiesAreRemovedAtStartAndWhenThePairingIsForgotten) {
  namespace fs = std::filesystem;
  // What a replacement of the token file that was cut short leaves beside it.
  const std::vector<std::string> copies = {".steam-broker.token.AbC123", ".steam-broker.token.zz9ZZ9"};
  // Not ours: other lengths, characters, names and kinds of file.
  const std::vector<std::string> others = {
      ".steam-broker.token.abc12",        ".steam-broker.token.ABCDEFG", ".steam-broker.token.AB-123",
      "steam-broker.token.ABC123",        ".other.token.ABC123",         ".steam-broker.token",
      ".steam-broker.token.ABC12\xc3\xa9"};
  struct Case {
    const char* name;
    std::function<void()> step;
    bool token_kept;
  };
  std::vector<Case> cases = {
      {"start with a sidecar",
       [&] {
         auto env = with_sidecar();
         init_broker(app);
         EXPECT_EQ(held_token(), "tok") << "the token file, not a copy";
       },
       true},
      {"start without a sidecar",
       [&] {
         auto env = without_sidecar();
         init_broker(app);
       },
       true},
      {"forgotten pairing",
       [&] {
         use_token_path();
         forget_pairing();
       },
       false},
  };
  for (const auto& c : cases) {
    testing::reset_broker_state();
    fs::remove_all(*app.config_path);
    fs::create_directories(*app.config_path);
    write_file(token_file(), "tok");
    for (const auto& name : copies) write_file(*app.config_path / name, "pairTOKEN_copy");
    for (const auto& name : others) write_file(*app.config_path / name, "pairTOKEN_other");
    fs::create_directory(*app.config_path / ".steam-broker.token.DIR123");
    write_file(dir / "outside", "kept");
    fs::create_symlink(dir / "outside", *app.config_path / ".steam-broker.token.LNK123");

    c.step();

    std::set<std::string> left;
    for (auto& entry : fs::directory_iterator(*app.config_path))
      left.insert(entry.path().filename().string());
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({".steam-broker.token.DIR123", ".steam-broker.token.LNK123"});
    if (c.token_kept) expected.insert("steam-broker.token");
    EXPECT_EQ(left, expected) << c.name;
    EXPECT_EQ(read_file(dir / "outside"), "kept") << c.name;
  }
}

TEST_F(Broker, SendToBrokerQueuesTheDirectoryWhenASidecarThreadExists) {
  send_to_broker("ferro");  // no sender: nothing happens
  // The test keeps the receiving end and so plays the sidecar thread.
  auto [tx, rx] = channel<SidecarRequest>();
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
    BROKER_STATE.sidecar_sender = tx;
  }
  send_to_broker("lumbra");
  // Does not wait, so a request that was never queued fails the test instead of hanging it.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<SetGameDirRequest>(*got.value).dir, "lumbra");
  { auto gone = std::move(rx); }
  // Moving rx into a local that dies at its closing brace has closed the receiving end, while the
  // stored sender is still there. The failed send must stay silent.
  send_to_broker("ferro");  // the thread has ended: ignored
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Broker, StartBrokerWithoutSidecarLogsOncePerProcess) {
  auto env = without_sidecar();
  start_broker(app);
  start_broker(app);
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{NO_SIDECAR_NOTICE});
  // The flag stays false, so a later start is not mistaken for one that is already running.
  EXPECT_FALSE(BROKER_STATE.relay_live);
}

// with_sidecar has set relay_live, so start_broker must return early. The absent sender shows that
// no sidecar thread was set up.
TEST_F(Broker, StartBrokerWhileLiveStartsNothing) {
  auto env = with_sidecar();
  start_broker(app);
  EXPECT_TRUE(BROKER_STATE.relay_live);
  EXPECT_TRUE(logs.records().empty());
  std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
  EXPECT_FALSE(BROKER_STATE.sidecar_sender.has_value());
}

TEST_F(Broker, TrayRefresherRunsOnlyWhenInstalled) {
  refresh_tray_if_installed(app);
  int calls = 0;
  set_tray_refresher([&](App& a) {
    // Compares addresses, so the refresher must get the caller's own app and not a copy.
    EXPECT_EQ(&a, &app);
    ++calls;
  });
  refresh_tray_if_installed(app);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quenmar
