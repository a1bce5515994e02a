// The relay: address, messages and their serialisation, ticket requests,
// the connection loop with its back-off, and the whole relay thread against
// the fake backend and the development sidecar.
#include "relay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <nlohmann/json.hpp>

#include "broker_fixtures.hpp"
#include "fake_app.hpp"
#include "steam.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;
using testing::held_token;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// A socket whose incoming messages are scripted and whose sent texts are kept.
class FakeSocket : public MessageSocket {
 public:
  // Without a vector from the caller, sent_ points at own_ inside this object, so the socket has
  // to stay where it was built. A caller that reads the texts after the socket is gone passes its
  // own vector.
  explicit FakeSocket(std::deque<Result<WsMessage>> reads, std::vector<std::string>* sent = nullptr)
      : reads_(std::move(reads)), sent_(sent ? sent : &own_) {}
  // The text is recorded before the failure check, so a send that fails still shows up in sent().
  Status send_text(const std::string& text) override {
    sent_->push_back(text);
    if (fail_sends) return err("send failed: Broken pipe");
    return {};
  }
  // Reading past the script is an error and not a wait, so a loop that reads too far ends as a
  // failed connection and does not hang.
  Result<WsMessage> read() override {
    if (reads_.empty()) return err("read failed: End of file");
    auto next = std::move(reads_.front());
    reads_.pop_front();
    return next;
  }
  std::vector<std::string>& sent() { return *sent_; }
  bool fail_sends = false;

 private:
  std::deque<Result<WsMessage>> reads_;
  std::vector<std::string> own_;
  std::vector<std::string>* sent_;
};

Result<WsMessage> text(const std::string& t) {
  return WsMessage{WsMessage::Kind::Text, t, std::nullopt};
}
// nullopt stands for a close frame that carries no code; the relay logs that as code 0.
Result<WsMessage> close_with(std::optional<std::uint16_t> code) {
  return WsMessage{WsMessage::Kind::Close, "", code};
}

// The broker state is shared by the whole process, so it is reset on both sides of a test; a
// token, path, sender or quitting flag left behind would change the next one.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_broker_state();
    // Counts refreshes in place of the real tray. The callback holds a pointer to this fixture.
    set_tray_refresher([this](App&) { ++tray_refreshes; });
  }
  void TearDown() override { testing::reset_broker_state(); }

  // Sets the token in memory and leaves the file alone; a test that needs both calls persist_token
  // as well.
  void hold_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
    BROKER_STATE.pairing_token = token;
  }
  // A sidecar thread stand-in: the test reads what the relay asks of it.
  Receiver<SidecarRequest> take_sidecar_requests() {
    // The sender goes into the broker state, where the relay looks for it. The caller has to keep
    // the receiver: once it is destroyed, a ticket request is answered with "the steam sidecar is
    // gone".
    auto [tx, rx] = channel<SidecarRequest>();
    std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
    BROKER_STATE.sidecar_sender = tx;
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(rx);
  }
  // Handles one message and gives what was sent back.
  std::vector<std::string> handle(const std::string& message,
                                  MessageAction expect = MessageAction::Continue) {
    // No reads are scripted because the message is passed in directly; the socket just collects
    // the replies.
    FakeSocket socket({});
    EXPECT_EQ(handle_central_message(app, socket, message), expect) << message;
    return socket.sent();
  }

  FakeApp app;
  LogCapture logs;
  int tray_refreshes = 0;
};

TEST(RelayAddress, FollowsTheOriginScheme) {
  struct Case {
    const char* name;
    const char* origin;
    const char* address;
  };
  std::vector<Case> cases = {
      {"https becomes wss", "https://quenmar.net", "wss://quenmar.net/api/social/ws"},
      {"http with a port becomes ws with it", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/social/ws"},
      {"no scheme gets wss in front", "quenmar.net", "wss://quenmar.net/api/social/ws"},
      {"the scheme is compared in lower case only", "HTTPS://quenmar.net",
       "wss://HTTPS://quenmar.net/api/social/ws"},
      {"an empty origin gives an address without host", "", "wss:///api/social/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_address(c.origin), c.address) << c.name;
}

// Whole texts are compared, so spacing, key order and the absence of a null "err" or "ticket" are
// all pinned. A result has either "ticket" or "err", depending on whether the mint succeeded.
TEST(RelayMessages, SerialisedCompactWithSortedKeys) {
  EXPECT_EQ(auth_message("tok"), R"({"broker_token":"tok","role":"broker","t":"auth"})");
  EXPECT_EQ(ticket_response("r1", -5, err("empty ticket")),
            R"({"challenge":-5,"err":"empty ticket","id":"r1","t":"steam_ticket_res"})");
  // The ticket is binary and travels as base64: 01 02 ff splits into the six-bit values 0, 16, 11
  // and 63, which are A, Q, L and /.
  EXPECT_EQ(ticket_response("r\"2", 7, MintResult(std::string("\x01\x02\xff"))),
            R"({"challenge":7,"id":"r\"2","t":"steam_ticket_res","ticket":"AQL/"})");
  // Text outside ASCII is written as UTF-8, and bytes that are not UTF-8 cannot end the relay.
  EXPECT_EQ(auth_message("caf\xc3\xa9"),
            "{\"broker_token\":\"caf\xc3\xa9\",\"role\":\"broker\",\"t\":\"auth\"}");
  // By default nlohmann's dump() throws on a byte such as 0xff. Here it comes out as the
  // replacement character U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_EQ(auth_message("a\xff"), "{\"broker_token\":\"a\xef\xbf\xbd\",\"role\":\"broker\",\"t\":\"auth\"}");
}

// The lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two padding signs,
// two give one. The last case splits fb ff bf into 62, 63, 62, 63, the two values on which the
// standard and the URL alphabet differ.
TEST(Base64, PaddedStandardAlphabet) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << debug_str(in);
}

// A challenge counts if it is a JSON integer that fits 64 signed bits, and then its low 32 bits
// are read as a signed number: 4294967291 is 2^32 - 5 and gives -5, while 2^63 - 1 has 32 low bits
// set and gives -1. For secure the integer must be above zero, and true or 1.0 do not qualify.
// Wrong types fall back to the default and do not refuse the request.
TEST(TicketRequestFields, DefaultsAndConversions) {
  struct Case {
    const char* name;
    const char* message;
    std::int32_t challenge;
    bool secure;
    const char* steamid;
  };
  std::vector<Case> cases = {
      {"2^32 - 5 is minus five", R"({"challenge":4294967291})", -5, false, "0"},
      {"a fraction counts as 0", R"({"challenge":5.0})", 0, false, "0"},
      {"absent is 0", R"({})", 0, false, "0"},
      {"a negative integer keeps its low bits", R"({"challenge":-1})", -1, false, "0"},
      {"2^63 - 1 keeps its low bits", R"({"challenge":9223372036854775807})", -1, false, "0"},
      {"above 2^63 - 1 counts as 0", R"({"challenge":9223372036854775808})", 0, false, "0"},
      {"-2^63 has zero low bits", R"({"challenge":-9223372036854775808})", 0, false, "0"},
      {"a string counts as 0", R"({"challenge":"5"})", 0, false, "0"},
      {"secure 2 is secure", R"({"secure":2})", 0, true, "0"},
      {"secure 1 is secure", R"({"secure":1})", 0, true, "0"},
      {"secure true is not", R"({"secure":true})", 0, false, "0"},
      {"secure 0 is not", R"({"secure":0})", 0, false, "0"},
      {"secure -1 is not", R"({"secure":-1})", 0, false, "0"},
      {"secure 1.0 is not", R"({"secure":1.0})", 0, false, "0"},
      {"secure above 2^63 - 1 is not", R"({"secure":18446744073709551615})", 0, false, "0"},
      {"a numeric steamid is 0", R"({"steamid":7656})", 0, false, "0"},
      {"an empty steamid stays empty", R"({"steamid":""})", 0, false, ""},
      {"a steamid text is taken", R"({"steamid":"7656"})", 0, false, "7656"},
  };
  for (const auto& c : cases) {
    json message = json::parse(c.message);
    // Each case gets an id, because a request without one is refused whatever its other fields
    // hold.
    message["id"] = "r1";
    auto request = read_ticket_request(message);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->challenge, c.challenge) << c.name;
    EXPECT_EQ(request->secure, c.secure) << c.name;
    EXPECT_EQ(request->steamid, c.steamid) << c.name;
  }
  // The id is the one field without a default: it must be a text and must not be empty.
  for (const char* id : {R"({})", R"({"id":""})", R"({"id":5})", R"({"id":null})"})
    EXPECT_FALSE(read_ticket_request(json::parse(id))) << id;
}

// Each of these must leave the connection open, send nothing and change no state. The type is
// compared with case, so "READY" is unknown, and a ticket request without an id gets no answer at
// all. The 200000 opening brackets check that very deep nesting ends as an ordinary parse failure
// and does not exhaust the stack.
TEST_F(Relay, IgnoresWhatIsNotAKnownMessage) {
  for (const std::string& message :
       std::vector<std::string>{"[1,2]", "\"ready\"", "not json", "{}", R"({"t":5})", R"({"t":"READY"})",
                                R"({"t":"broker_token","token":5})",
                                R"({"t":"steam_ticket_req","server":"s:1"})", std::string(200000, '[')}) {
    EXPECT_TRUE(handle(message).empty()) << message.substr(0, 40);
  }
  EXPECT_FALSE(BROKER_STATE.steam_connected);
  EXPECT_FALSE(held_token());
  EXPECT_EQ(tray_refreshes, 0);
}

// There is no shortcut for a flag that is already set: two messages give two refreshes and two log
// lines. Extra keys do not matter.
TEST_F(Relay, ReadySetsTheFlagAndRefreshesTheTrayEveryTime) {
  handle(R"({"t":"ready","extra":1})");
  EXPECT_TRUE(BROKER_STATE.steam_connected);
  handle(R"({"t":"ready"})");
  EXPECT_EQ(tray_refreshes, 2);
  auto infos = logs.messages(log::Level::Info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "steam broker: paired and listening"), 2);
}

// MessageAction::End makes the caller leave this connection; the connection loop counts that as a
// clean end, with the short pause.
TEST_F(Relay, DrainingEndsTheConnection) {
  handle(R"({"t":"draining"})", MessageAction::End);
  EXPECT_TRUE(logs.has("steam broker: central is draining, reconnecting"));
}

// The path has to be set before the message is handled, because the handler writes the new token
// to that file as well as to memory.
TEST_F(Relay, BrokerTokenReplacesAndPersistsEvenEmpty) {
  TempDir dir;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
    BROKER_STATE.token_path = dir / "steam-broker.token";
  }
  hold_token("old");
  handle(R"({"t":"broker_token","token":"rotated"})");
  EXPECT_EQ(held_token(), "rotated");
  EXPECT_EQ(testing::read_file(dir / "steam-broker.token"), "rotated");
  handle(R"({"t":"broker_token","token":""})");
  EXPECT_EQ(held_token(), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "steam-broker.token"));
  EXPECT_EQ(testing::read_file(dir / "steam-broker.token"), "");
}

TEST_F(Relay, TicketRequestErrorsWithoutAMint) {
  auto answer = [&](const std::string& message) {
    auto sent = handle(message);
    return sent.size() == 1 ? sent[0] : "sent " + std::to_string(sent.size());
  };
  EXPECT_EQ(answer(R"({"t":"steam_ticket_req","id":"r1","server":"s:1"})"),
            R"({"challenge":0,"err":"no steam sidecar","id":"r1","t":"steam_ticket_res"})");

  auto requests = take_sidecar_requests();
  EXPECT_EQ(answer(R"({"t":"steam_ticket_req","id":"r2","server":"","gamedir":"lumbra","challenge":3})"),
            R"({"challenge":3,"err":"no server address","id":"r2","t":"steam_ticket_res"})");
  EXPECT_EQ(answer(R"({"t":"steam_ticket_req","id":"r3","server":7})"),
            R"({"challenge":0,"err":"no server address","id":"r3","t":"steam_ticket_res"})");
  // A directory the sidecar would refuse stops the mint: it would otherwise
  // go ahead under the directory selected before.
  const std::string refused =
      "refused: a game directory is text of at most 4085 bytes without control characters";
  for (const std::string& dir : {std::string("a\tb"), std::string("line\nend"), std::string("\x7f"),
                                 std::string("a\xc2\x85"), std::string(4086, 'd')}) {
    json request = {
        {"t", "steam_ticket_req"}, {"id", "r5"}, {"server", "s:1"}, {"challenge", 2}, {"gamedir", dir}};
    EXPECT_EQ(answer(request.dump()),
              json({{"t", "steam_ticket_res"}, {"id", "r5"}, {"challenge", 2}, {"err", refused}}).dump())
        << debug_str(dir);
    EXPECT_TRUE(logs.has(fmt::format("steam broker: gamedir {} failed: {}", dir, refused))) << debug_str(dir);
  }
  EXPECT_EQ(requests.try_recv().status, RecvStatus::Timeout);  // not even the game directory

  { auto gone = std::move(requests); }
  EXPECT_EQ(answer(R"({"t":"steam_ticket_req","id":"r4","server":"s:1"})"),
            R"({"challenge":0,"err":"the steam sidecar is gone","id":"r4","t":"steam_ticket_res"})");
}

TEST_F(Relay, TicketRequestGoesToTheSidecarThreadAfterItsGameDirectory) {
  // Any text that fits one line of a frame is a game directory, empty included.
  for (const std::string& dir :
       std::vector<std::string>{"lumbra", "", "Ferr\xc3\xb2 Vale", "../ferro", std::string(4085, 'd')}) {
    auto requests = take_sidecar_requests();
    std::vector<SidecarRequest> seen;
    std::thread sidecar([&] {
      for (int i = 0; i < 2; ++i) {
        auto r = requests.recv_for(10s);
        if (!r.ok()) return;
        if (auto* m = std::get_if<MintRequest>(&*r.value)) m->reply.send(std::string("TICKET"));
        seen.push_back(std::move(*r.value));
      }
    });
    json request = {{"t", "steam_ticket_req"}, {"id", "r1"},  {"server", "10.0.0.1:27015"},
                    {"challenge", 4294967291}, {"secure", 2}, {"gamedir", dir}};
    auto sent = handle(request.dump());
    sidecar.join();
    ASSERT_EQ(sent.size(), 1u) << debug_str(dir);
    EXPECT_EQ(sent[0], R"({"challenge":-5,"id":"r1","t":"steam_ticket_res","ticket":"VElDS0VU"})")
        << debug_str(dir);
    ASSERT_EQ(seen.size(), 2u) << debug_str(dir);
    EXPECT_EQ(std::get<SetGameDirRequest>(seen[0]).dir, dir);
    auto& mint = std::get<MintRequest>(seen[1]);
    EXPECT_EQ(mint.server, "10.0.0.1:27015");
    EXPECT_EQ(mint.steamid, "0");
    EXPECT_EQ(mint.challenge, -5);
    EXPECT_TRUE(mint.secure);
  }
}

// Without a game directory in the message the mint is the first request, which the std::get below
// relies on: it throws for another kind. The error text given as the reply must arrive in "err"
// with nothing added.
TEST_F(Relay, MintFailureTextIsSentUnchanged) {
  auto requests = take_sidecar_requests();
  std::thread sidecar([&] {
    auto r = requests.recv_for(10s);
    if (r.ok()) std::get<MintRequest>(*r.value).reply.send(err("the broker did not answer"));
  });
  auto sent = handle(R"({"t":"steam_ticket_req","id":"r1","server":"s:1","challenge":1})");
  sidecar.join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"challenge":1,"err":"the broker did not answer","id":"r1","t":"steam_ticket_res"})");
}

TEST(AwaitMintReply, NoResultInTimeOrAClosedChannel) {
  {
    // tx stays alive to the end of the block, so the channel is open and the 20 ms run out.
    auto [tx, rx] = channel<MintResult>();
    EXPECT_EQ(await_mint_reply(rx, 20ms).error(), "steam did not answer in time");
  }
  {
    // Moving the sender into a scope that ends closes the channel. The caller gets the same text
    // as for a timeout.
    auto [tx, rx] = channel<MintResult>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(await_mint_reply(rx, 5s).error(), "steam did not answer in time");
  }
  {
    auto [tx, rx] = channel<MintResult>();
    // The reply is queued before the wait begins and must still be found.
    tx.send(std::string("t"));
    EXPECT_EQ(*await_mint_reply(rx, 5s), "t");
  }
}

// Each step feeds next_backoff_s into the following one, as the connection loop does. The pause
// doubles and is then capped: 64 would give 128 and becomes 120. A clean end pauses 2 s and counts
// as the first step, so the failure after it pauses 4 s and not 2.
TEST(Pacing, BackoffDoublesBeforeTheBoundAndCleanEndsPauseTwo) {
  using Kind = ConnectionOutcome::Kind;
  std::vector<int> pauses;
  int backoff = FIRST_BACKOFF_S;
  for (auto kind : {Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed, Kind::Failed,
                    Kind::Failed, Kind::Failed, Kind::Clean, Kind::Failed, Kind::Failed}) {
    auto p = next_pacing(kind, backoff);
    pauses.push_back(p.pause_s);
    backoff = p.next_backoff_s;
  }
  EXPECT_EQ(pauses, (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120, 2, 4, 8}));
}

// run_connections with scripted connections and a recorded sleep.
class ConnectionLoop : public Relay {
 protected:
  // One connection attempt: with connect_error set the connect fails and reads is not used;
  // otherwise reads is what the socket delivers.
  struct Scripted {
    std::optional<std::string> connect_error;
    std::deque<Result<WsMessage>> reads;
  };

  // Replaces both hooks, so nothing connects and no pause is waited for. Each connect takes the
  // next script entry. The loop ends by itself, or when quitting is set, which happens once the
  // script is used up or quit_after_sleeps pauses have been recorded.
  void run(std::vector<Scripted> script, int quit_after_sleeps = 100) {
    std::size_t next = 0;
    RelayHooks hooks;
    hooks.connect = [&, script](const WsRequest& request) -> Result<std::unique_ptr<MessageSocket>> {
      // Recorded first, so requests also counts attempts that fail or go beyond the script.
      requests.push_back(request);
      if (next >= script.size()) {
        BROKER_STATE.quitting = true;
        return err("script exhausted");
      }
      const auto& s = script[next++];
      if (s.connect_error) return err(*s.connect_error);
      sent.emplace_back();
      // The loop owns the socket and destroys it, so the sent texts are kept in the fixture, where
      // the test can read them afterwards.
      return std::unique_ptr<MessageSocket>(std::make_unique<FakeSocket>(s.reads, &sent.back()));
    };
    hooks.sleep = [&](std::chrono::seconds s) {
      sleeps.push_back(static_cast<int>(s.count()));
      // Sampled inside the pause, since the flag's value after the run would not show whether it
      // was cleared in time.
      connected_during_pause.push_back(BROKER_STATE.steam_connected);
      if (static_cast<int>(sleeps.size()) >= quit_after_sleeps) BROKER_STATE.quitting = true;
    };
    // Set beforehand so that a test can see the loop clear it.
    BROKER_STATE.relay_live = true;
    run_connections(app, hooks);
  }

  std::vector<WsRequest> requests;
  // One entry for each connect that succeeded. A deque, because the sockets hold pointers to its
  // elements and emplace_back on a vector could move them.
  std::deque<std::vector<std::string>> sent;
  std::vector<int> sleeps;
  std::vector<bool> connected_during_pause;
};

// Nine failures are enough to reach the 120 s bound and to see it hold. The ninth pause sets
// quitting while the script is just used up, so a tenth request would mean that the loop had not
// checked the flag after its pause.
TEST_F(ConnectionLoop, FailuresBackOffToTwoMinutes) {
  hold_token("tok");
  std::vector<Scripted> script(9, Scripted{"could not connect to quenmar.net: Connection refused", {}});
  run(script, 9);
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
  auto warns = logs.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 9u);
  EXPECT_EQ(warns[0],
            "steam broker: relay session ended: could not connect to quenmar.net: Connection refused");
  // Quitting seen after the ninth pause ends the relay before another connection.
  EXPECT_EQ(requests.size(), 9u);
  EXPECT_TRUE(logs.has("steam broker: relay stopped"));
  EXPECT_FALSE(BROKER_STATE.relay_live);
}

// Two failures pause 2 and 4 s. Then come three kinds of clean end, a close with a code, a close
// without one and draining, each followed by 2 s. The last failure pauses 4 s: the earlier
// back-off is forgotten, but the clean end counts as a step.
TEST_F(ConnectionLoop, CleanEndsPauseTwoAndLeaveFourForAFailure) {
  hold_token("tok");
  run({{"down", {}},
       {"down", {}},
       {{}, {text(R"({"t":"ready"})"), close_with(1000)}},
       {{}, {close_with(std::nullopt)}},
       {{}, {text(R"({"t":"draining"})")}},
       {"down", {}}},
      6);
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4, 2, 2, 2, 4}));
  EXPECT_TRUE(logs.has("steam broker: relay closed (code 1000), reconnecting"));
  EXPECT_TRUE(logs.has("steam broker: relay closed (code 0), reconnecting"));
  // steam_connected is cleared after every connection, before its pause.
  EXPECT_EQ(connected_during_pause, std::vector<bool>(6, false));
  // Of the six attempts one delivers "ready"; clearing the flag at the end of a connection does
  // not refresh the tray.
  EXPECT_EQ(tray_refreshes, 1);
}

// The configured origin ends in a slash, which must be gone from both the address and the Origin
// header. The loop reads the token anew for each connection, so a token rotated during the first
// appears in the auth message of the second.
TEST_F(ConnectionLoop, EveryConnectionStartsWithAuthAndTheOriginHeader) {
  ScopedEnv origin("MAVO_ORIGIN", "http://127.0.0.1:8080/");
  hold_token("tok-1");
  run({{{}, {text(R"({"t":"broker_token","token":"tok-2"})"), close_with(1000)}}, {{}, {close_with(4001)}}});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].url.secure);
  EXPECT_EQ(requests[0].url.host_header(), "127.0.0.1:8080");
  EXPECT_EQ(requests[0].url.target, "/api/social/ws");
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Origin", "http://127.0.0.1:8080"}}));
  ASSERT_EQ(sent.size(), 2u);
  // Comparing the whole list also shows that rotation does not cause a second auth message on the
  // open connection.
  EXPECT_EQ(sent[0], std::vector<std::string>{R"({"broker_token":"tok-1","role":"broker","t":"auth"})"});
  // The rotated token is first used by the next connection.
  EXPECT_EQ(sent[1], std::vector<std::string>{R"({"broker_token":"tok-2","role":"broker","t":"auth"})"});
}

// Code 4001 differs from the other close codes: the loop stops without a pause and drops the token
// from memory and from disk, because connecting again with a rejected token would be pointless.
TEST_F(ConnectionLoop, CloseCode4001ForgetsThePairingAndStops) {
  TempDir dir;
  {
    std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
    BROKER_STATE.token_path = dir / "steam-broker.token";
  }
  // Writes to token_path, so the path has to be set first. Both copies must exist for the test to
  // show that both are removed.
  persist_token("tok");
  hold_token("tok");
  run({{{}, {text(R"({"t":"ready"})"), close_with(4001)}}});
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(std::filesystem::exists(dir / "steam-broker.token"));
  // The full list of warnings is compared, so the rejection must not be reported as a failed
  // session too.
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"steam broker: pairing rejected - clearing the stored token"});
  EXPECT_TRUE(logs.has("steam broker: relay stopped"));
  EXPECT_FALSE(BROKER_STATE.relay_live);
  EXPECT_FALSE(BROKER_STATE.steam_connected);
  EXPECT_EQ(requests.size(), 1u);
}

// SetUp leaves no token held. The loop checks for one before it connects, hence no request, and it
// stops normally and does not back off.
TEST_F(ConnectionLoop, NoTokenStopsTheRelay) {
  run({});
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"steam broker: no pairing token, stopping the relay",
                                      "steam broker: relay stopped"}));
}

TEST_F(ConnectionLoop, QuittingBeforeAConnectionStopsAtOnce) {
  // With a token held, quitting is the one reason left for the loop to stop. The scripted
  // connection would be taken if the flag were checked too late.
  hold_token("tok");
  BROKER_STATE.quitting = true;
  run({{{}, {}}});
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(logs.has("steam broker: relay stopped"));
}

// The address is parsed before the connect hook runs. A parse error takes the same path as a
// refused connection, with a warning and a growing pause, so the relay stays alive; here the
// second pause ends it.
TEST_F(ConnectionLoop, AddressThatCanNeverWorkIsRetried) {
  ScopedEnv origin("MAVO_ORIGIN", "");
  hold_token("tok");
  run({}, 2);
  EXPECT_TRUE(requests.empty());  // refused before any connect
  EXPECT_EQ(sleeps, (std::vector<int>{2, 4}));
  EXPECT_TRUE(logs.has("steam broker: relay session ended: bad relay url wss:///api/social/ws: empty host"));
}

// The relay thread with its real parts: the development sidecar launched by
// it, the WebSocket client, and the fake backend as a child process.
class RelayThread : public Relay {
 protected:
  void SetUp() override {
    // The base resets the broker state, so it has to run before the path and token are set.
    // persist_token in turn needs the path.
    Relay::SetUp();
    {
      std::lock_guard<std::mutex> lock(BROKER_STATE.token_path_mu);
      BROKER_STATE.token_path = token_file();
    }
    persist_token("tok-123");
    hold_token("tok-123");
  }
  void TearDown() override {
    // Dropping the sender ends the sidecar thread, which kills the sidecar.
    testing::reset_broker_state();
  }

  std::filesystem::path token_file() { return dir / "steam-broker.token"; }

  // Runs the relay thread until it stops, bounded in time.
  bool run_relay(int port) {
    ScopedEnv origin("MAVO_ORIGIN", "http://127.0.0.1:" + std::to_string(port));
    ScopedEnv broker("MAVO_STEAM_BROKER", testing::dev_sidecar_path().string());
    ScopedEnv record("SBRK_DEV_RECORD", (dir / "frames.log").string());
    // The connect hook keeps its default, so real connections are made; just the pauses are
    // recorded and not waited for.
    RelayHooks hooks;
    hooks.sleep = [this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); };
    BROKER_STATE.relay_live = true;
    // The future is declared last and so destroyed first, and the destructor of a std::async
    // future waits for its task. The hooks and environment values that the task uses therefore
    // outlive it.
    auto done = std::async(std::launch::async, [&] { relay_thread(app, hooks); });
    // On a timeout the loop is asked to quit and gets up to 30 s more; the false result then fails
    // the test at its ASSERT_TRUE.
    if (done.wait_for(60s) != std::future_status::ready) {
      BROKER_STATE.quitting = true;
      done.wait_for(30s);
      return false;
    }
    return true;
  }

  TempDir dir;
  std::vector<int> sleeps;
};

// Runs four connections in a row, one for each inner array of the script: a full session closed
// with 1000, draining, a close without a code, and 4001, which ends the relay thread. Unreadable
// text and a ping in the first session must not disturb it, since the token rotation after them
// still has to take effect.
TEST_F(RelayThread, PairsAnswersTicketsReconnectsAndForgetsARejectedPairing) {
  ScopedEnv mode("SBRK_DEV_MODE", std::nullopt);
  // The challenge is sent as the unsigned 2^32 - 5; the sidecar's frame and the reply both carry
  // -5.
  json ticket_req = {{"t", "steam_ticket_req"},
                     {"id", "r1"},
                     {"challenge", 4294967291u},
                     {"server", "10.0.0.1:27015"},
                     {"steamid", "76561198000000000"},
                     {"secure", 1},
                     {"gamedir", "lumbra"}};
  json script = json::array({
      json::array({{{"send", {{"t", "ready"}}}},
                   {{"send", ticket_req}},
                   {{"expect", "steam_ticket_res"}},
                   {{"send", {{"t", "steam_ticket_req"}, {"id", "r2"}, {"server", ""}}}},
                   {{"expect", "steam_ticket_res"}},
                   {{"send_text", "not json at all"}},
                   {{"ping", true}},
                   {{"send", {{"t", "broker_token"}, {"token", "tok-rotated"}}}},
                   {{"close", 1000}}}),
      json::array({{{"send", {{"t", "draining"}}}}}),
      json::array({{{"close", nullptr}}}),
      json::array({{{"close", 4001}}}),
  });
  testing::FakeBackendProcess backend(script, dir / "backend.jsonl");
  ASSERT_TRUE(run_relay(backend.port()));

  std::string origin = "http://127.0.0.1:" + std::to_string(backend.port());
  int opened = 0;
  for (auto& e : backend.events()) {
    if (e["event"] == "open") {
      ++opened;
      EXPECT_EQ(e["origin"], origin);
    }
    EXPECT_NE(e["event"], "bad_auth") << e.dump();
    EXPECT_NE(e["event"], "rejected") << e.dump();
  }
  // One for each scripted connection; a fifth would mean that the loop went on after 4001.
  EXPECT_EQ(opened, 4);
  // The list is exact: the auth message and two ticket answers, with nothing sent in reply to the
  // unreadable text.
  EXPECT_EQ(backend.messages(0),
            (std::vector<std::string>{
                R"({"broker_token":"tok-123","role":"broker","t":"auth"})",
                R"({"challenge":-5,"id":"r1","t":"steam_ticket_res","ticket":")" +
                    base64_encode("DEVTICKET-10.0.0.1:27015") + R"("})",
                R"({"challenge":0,"err":"no server address","id":"r2","t":"steam_ticket_res"})"}));
  EXPECT_EQ(backend.messages(1),
            std::vector<std::string>{R"({"broker_token":"tok-rotated","role":"broker","t":"auth"})"});
  // Four connections but three pauses: the first three end cleanly and pause 2 s each, and the
  // fourth stops the loop without one.
  EXPECT_EQ(sleeps, (std::vector<int>{2, 2, 2}));

  // A first directory is set before the one from the request. r2 leaves no frame, because a
  // request without a server address is refused before it reaches the sidecar.
  EXPECT_EQ(testing::read_lines(dir / "frames.log"),
            (std::vector<std::string>{"sb_gamedir ferro", "sb_gamedir lumbra",
                                      "sb_connect 10.0.0.1:27015 76561198000000000 1 -5"}));
  for (const char* line :
       {"steam broker: sidecar up", "steam broker: paired and listening",
        "steam broker: relay closed (code 1000), reconnecting",
        "steam broker: central is draining, reconnecting",
        "steam broker: relay closed (code 0), reconnecting",
        "steam broker: pairing rejected - clearing the stored token", "steam broker: relay stopped"})
    EXPECT_TRUE(logs.has(line)) << line;
  EXPECT_EQ(tray_refreshes, 1);
  // The file held the rotated token by then, so the rejection removes that one too and not just
  // the one from SetUp.
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(BROKER_STATE.relay_live);
  EXPECT_FALSE(BROKER_STATE.steam_connected);
}

TEST_F(RelayThread, FailingMintIsAnsweredWithItsErrorText) {
  ScopedEnv mode("SBRK_DEV_MODE", "exit");
  json script = json::array({json::array({
      {{"send", {{"t", "steam_ticket_req"}, {"id", "r1"}, {"challenge", 9}, {"server", "10.0.0.1:27015"}}}},
      {{"expect", "steam_ticket_res"}},
      {{"close", 4001}},
  })});
  testing::FakeBackendProcess backend(script, dir / "backend.jsonl");
  ASSERT_TRUE(run_relay(backend.port()));
  auto messages = backend.messages(0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], R"({"challenge":9,"err":"the broker exited","id":"r1","t":"steam_ticket_res"})");
}

// The sidecar is started before any connection, so a failed start ends relay_thread at once and it
// can run on the test's own thread with default hooks. Two causes are tried: a path that does not
// exist and a file that may not be executed.
TEST_F(RelayThread, SidecarThatCannotStartEndsTheRelay) {
  ScopedEnv broker("MAVO_STEAM_BROKER", (dir / "missing").string());
  BROKER_STATE.relay_live = true;
  relay_thread(app, RelayHooks{});
  EXPECT_EQ(logs.messages(log::Level::Error),
            std::vector<std::string>{"steam broker: could not start the sidecar: the steam-broker sidecar is "
                                     "not next to the client binary"});
  // This early way out has to clear the flag as well. The "relay stopped" line belongs to the
  // connection loop, which was not reached.
  EXPECT_FALSE(BROKER_STATE.relay_live);
  EXPECT_FALSE(logs.has("steam broker: relay stopped"));

  // The file exists but has no execute permission, so the failure comes from the spawn itself,
  // with error 13, and not from the search for the binary.
  testing::write_file(dir / "not-executable", "");
  ScopedEnv other("MAVO_STEAM_BROKER", (dir / "not-executable").string());
  // The first run's error is dropped, because the list compared below must hold the second one
  // alone.
  logs.clear();
  BROKER_STATE.relay_live = true;
  relay_thread(app, RelayHooks{});
  EXPECT_EQ(logs.messages(log::Level::Error),
            std::vector<std::string>{"steam broker: could not start the sidecar: spawn " +
                                     (dir / "not-executable").string() +
                                     " failed: Permission denied (os error 13)"});
}

}  // namespace
}  // namespace quenmar
