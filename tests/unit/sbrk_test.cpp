// The sidecar link: frames in both directions, the answer checks of a mint,
// the mint and game-directory sequences, and the sidecar thread against the
// development sidecar process.
#include "sbrk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "broker_fixtures.hpp"
#include "fake_app.hpp"
#include "posix_io.hpp"
#include "text.hpp"

namespace quenmar {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Builds the wire form by hand, apart from write_frame, so that a shared mistake can't hide: four
// magic bytes, the payload size in two bytes with the low one first, then the payload. "hello"
// becomes SBRK, 05 00, hello, 11 bytes in total.
std::string frame(std::string_view payload) {
  std::string f = "SBRK";
  f.push_back(static_cast<char>(payload.size() & 0xFF));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.append(payload);
  return f;
}

// Takes the low byte first whatever the byte order of the machine. A challenge of -5, cast to
// 0xFFFFFFFB by the caller, comes out as FB FF FF FF.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// An answer to sb_connect: head, challenge, eight free bytes, length, ticket.
std::string answer(std::int32_t challenge, std::uint32_t length, std::string_view ticket) {
  // The head with its newline takes bytes 0 to 10, the challenge 11 to 14, the free bytes 15 to 22
  // and the length 23 to 26, so the ticket starts at 27. The length is a separate argument so that
  // a test can make it disagree with the ticket.
  return "sb_connect\n" + le32(static_cast<std::uint32_t>(challenge)) + std::string(8, '\x07') +
         le32(length) + std::string(ticket);
}

// Owns both ends of a pipe; -1 marks an end that is closed or handed to another owner. The read
// end doesn't block, so a test can ask what has been written even when that is nothing.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started by a test doesn't inherit an
    // end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
    ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
  }
  // The checks matter because tests close an end early or give it away. Closing the old number
  // again could hit an unrelated descriptor that has since reused it.
  ~Pipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  // Everything written so far.
  std::string drain() {
    std::string out;
    char buf[8192];
    // An empty pipe gives -1 and a closed one gives 0; both end the loop, so this doesn't wait for
    // more data.
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // The payloads of the frames written so far.
  std::vector<std::string> frames() {
    // The parser is new on each call and the pipe is emptied, so a second call returns only what
    // was written after the first. A frame cut off at the end, or a bad header, ends the list
    // without a failure.
    FrameParser parser;
    parser.feed(drain());
    std::vector<std::string> out;
    for (auto step = parser.next(); step.kind == FrameParser::Step::Kind::Frame; step = parser.next())
      out.push_back(step.payload);
    return out;
  }
};

// Covers both sides of the 4096-byte limit. The sizes on the wire are the payload plus the six
// header bytes, so 4096 gives 4102.
TEST(FrameWriter, WritesHeaderAndPayloadOrRefusesOversize) {
  struct Case {
    const char* name;
    std::size_t size;
    bool ok;
    std::size_t written;
  };
  std::vector<Case> cases = {
      {"empty payload is a bare header", 0, true, 6},
      {"4096 bytes make a 4102-byte frame", 4096, true, 4102},
      {"4097 bytes are refused and nothing is written", 4097, false, 0},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    std::string payload(c.size, 'p');
    // The write end still blocks, but the largest frame here fits in an empty Linux pipe, so the
    // call returns before anything is read.
    auto status = write_frame(pipe.write_fd, payload);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(status.error(), "payload too large") << c.name;
    }
    // Reading after a refusal as well shows that the size is checked before the header goes out. A
    // header alone would leave the other side waiting for its payload.
    auto bytes = pipe.drain();
    ASSERT_EQ(bytes.size(), c.written) << c.name;
    if (c.ok) {
      EXPECT_EQ(bytes, frame(payload)) << c.name;
    }
  }
}

// Writing to a pipe with no reader raises SIGPIPE, which by default ends the process. The error 32
// (EPIPE) can be seen here only while that signal is ignored or blocked.
TEST(FrameWriter, ClosedPipeGivesTheSystemErrorText) {
  Pipe pipe;
  ::close(pipe.read_fd);
  // Keeps the destructor from closing the same number a second time.
  pipe.read_fd = -1;
  auto status = write_frame(pipe.write_fd, "sb_gamedir ferro");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Broken pipe (os error 32)");
}

TEST(FrameParser, SplitsTheStreamIntoPayloads) {
  using Kind = FrameParser::Step::Kind;
  // Each entry of reads is fed on its own, so the cases choose where the stream is cut.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;  // in order, after all reads
    std::optional<std::string> error;
    std::size_t left = 0;  // bytes still buffered at the end
  };
  std::string big(4096, 'b');
  // 4097 is 0x1001, so the low byte 01 comes before the high byte 10. No payload follows, which
  // shows that the size is refused from the header alone.
  std::string header_4097 = std::string("SBRK") + '\x01' + '\x10';
  // "hello" is cut inside the magic and again after the first payload byte, giving pieces of 3, 4
  // and 4 bytes. In the last case the frame of "bcd" has nine bytes; seven arrive, the header and
  // "b", and stay buffered.
  std::vector<Case> cases = {
      {"two frames in one read come out in order", {frame("one") + frame("two")}, {"one", "two"}, {}},
      {"a frame over several reads is delivered once whole",
       {frame("hello").substr(0, 3), frame("hello").substr(3, 4), frame("hello").substr(7)},
       {"hello"},
       {}},
      {"five header bytes wait for the sixth", {"SBRK\x02"}, {}, {}, 5},
      {"five bad header bytes are not judged yet", {"XXXX\x02"}, {}, {}, 5},
      {"the sixth byte lets a bad magic show", {"XXXX\x02", std::string(1, '\0')}, {}, "invalid frame magic"},
      {"an empty payload is a frame", {frame("")}, {""}, {}},
      {"4096 bytes are accepted", {frame(big)}, {big}, {}},
      {"a 4097 header is refused before any payload", {header_4097}, {}, "frame too large"},
      {"the rest after a frame keeps its order", {frame("a") + frame("bcd").substr(0, 7)}, {"a"}, {}, 7},
  };
  for (const auto& c : cases) {
    FrameParser parser;
    std::vector<std::string> got;
    std::optional<std::string> error;
    for (const auto& r : c.reads) {
      parser.feed(r);
      // Asks for frames until the parser needs more, since one read can hold several. The test on
      // error stops the loop after the first one; a parser that went on reporting it would
      // otherwise never let the loop end.
      for (auto step = parser.next(); step.kind != Kind::NeedMore && !error; step = parser.next()) {
        // An error step carries its text in the same field that holds the payload of a frame.
        if (step.kind == Kind::Error) error = step.payload;
        if (step.kind == Kind::Frame) got.push_back(step.payload);
      }
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // After an error the stream can't be continued, so the number of bytes left is compared only
    // for streams that parsed.
    if (!c.error) {
      EXPECT_EQ(parser.buffered(), c.left) << c.name;
    }
  }
}

// Runs the reader on a pipe that the test writes into, with a mint waiting
// throughout, so that every frame is kept.
struct ReaderRun {
  Pipe pipe;
  std::optional<AnswerReceiver> answers;
  std::thread thread;

  ReaderRun() {
    auto [tx, rx] = answer_channel();
    answers.emplace(std::move(rx));
    answers->begin_wait();
    int fd = pipe.read_fd;
    pipe.read_fd = -1;  // the reader owns and closes it
    ::fcntl(fd, F_SETFL, 0);
    thread = std::thread(frame_reader_thread, fd, std::move(tx));
  }
  ~ReaderRun() {
    if (pipe.write_fd >= 0) ::close(pipe.write_fd);
    pipe.write_fd = -1;
    if (thread.joinable()) thread.join();
  }
  // Payloads until the reader has ended, bounded in time.
  std::vector<std::string> collect(bool& ended) {
    std::vector<std::string> out;
    ended = false;
    for (int i = 0; i < 100; ++i) {
      auto r = answers->recv_until(std::chrono::steady_clock::now() + 5s);
      if (r.status == RecvStatus::Message) out.push_back(*r.value);
      if (r.status == RecvStatus::Disconnected) ended = true;
      if (r.status != RecvStatus::Message) break;
    }
    return out;
  }
};

TEST(FrameReaderThread, DeliversFramesAndEndsAtEndOfFileOrBadHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    // When false, the write end stays open, so the reader can't end through end of file and has to
    // stop because of the bad header.
    bool close_writer;
    std::vector<std::string> payloads;
    std::optional<std::string> logged;
  };
  // The junk header is built with an explicit length of 6, as a plain literal would stop at its
  // first zero byte and give only four bytes. The good frame before each bad one must still be
  // delivered.
  std::vector<Case> cases = {
      {"frames then end of file", frame("a") + frame("") + frame("ccc"), true, {"a", "", "ccc"}, {}},
      {"a 4097 header ends the reader without waiting for the payload",
       frame("ok") + "SBRK\x01\x10",
       false,
       {"ok"},
       "steam-broker frame error: frame too large"},
      {"a bad magic ends the reader",
       frame("ok") + std::string("JUNK\0\0", 6),
       false,
       {"ok"},
       "steam-broker frame error: invalid frame magic"},
  };
  for (auto& c : cases) {
    LogCapture logs;
    ReaderRun run;
    ASSERT_TRUE(write_all(run.pipe.write_fd, c.bytes).ok());
    if (c.close_writer) {
      ::close(run.pipe.write_fd);
      run.pipe.write_fd = -1;
    }
    bool ended = false;
    EXPECT_EQ(run.collect(ended), c.payloads) << c.name;
    EXPECT_TRUE(ended) << c.name;
    // Joining before the log is read makes sure that the reader has written its last record. The
    // destructor then finds a thread that is no longer joinable and skips it.
    run.thread.join();
    std::vector<std::string> errors;
    for (auto& r : logs.records())
      if (r.target == log::SBRK && r.level == log::Level::Error) errors.push_back(r.message);
    // Compares the whole list, so an ordinary end of file must log no error and a bad header
    // exactly one.
    EXPECT_EQ(errors, c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{}) << c.name;
  }
}

TEST(AnswerChannel, DropsFramesWhileNoMintWaitsWithOneRecordPerBurst) {
  using Offer = AnswerSender::Offer;
  auto [tx, rx] = answer_channel();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Offer> got;
  for (auto at : {0ms, 500ms, 1200ms, 2300ms}) got.push_back(tx.offer("stray", t0 + at));
  // The gaps are 0.5 s, 0.7 s and 1.1 s: the last drop begins a new burst.
  EXPECT_EQ(got, (std::vector<Offer>{Offer::DroppedFirstOfBurst, Offer::Dropped, Offer::Dropped,
                                     Offer::DroppedFirstOfBurst}));

  rx.begin_wait();
  EXPECT_EQ(tx.offer("answer", t0 + 2400ms), Offer::Queued);
  EXPECT_EQ(tx.offer("stale", t0 + 2400ms), Offer::Queued);
  auto taken = rx.recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken.value, "answer");
  // What a mint leaves is gone at its end, and nothing is kept after it.
  rx.end_wait();
  EXPECT_EQ(tx.offer("late", t0 + 2500ms), Offer::Dropped);
  rx.begin_wait();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms).status, RecvStatus::Timeout);
  // So is what waits when a mint begins.
  EXPECT_EQ(tx.offer("early", t0 + 2600ms), Offer::Queued);
  rx.begin_wait();
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms).status, RecvStatus::Timeout);
}

TEST(AnswerChannel, AFullQueueHoldsTheReaderBackWhileTheMintWaits) {
  using Offer = AnswerSender::Offer;
  struct Case {
    const char* name;
    bool end_the_wait;  // else the sidecar thread goes away
    Offer last;
  };
  std::vector<Case> cases = {
      {"the end of the wait drops the frame held back", true, Offer::DroppedFirstOfBurst},
      {"a receiver that goes away ends the reader", false, Offer::Closed},
  };
  for (const auto& c : cases) {
    auto [sender, rx] = answer_channel();
    auto& tx = sender;  // a lambda cannot capture a structured binding
    std::optional<AnswerReceiver> receiver(std::move(rx));
    receiver->begin_wait();
    for (std::size_t i = 0; i < ANSWER_QUEUE_LIMIT; ++i)
      ASSERT_EQ(tx.offer("frame", std::chrono::steady_clock::now()), Offer::Queued) << c.name;
    // The next one waits for room: never more than the limit is queued.
    auto held = std::async(std::launch::async,
                           [&] { return tx.offer("one too many", std::chrono::steady_clock::now()); });
    if (c.end_the_wait)
      receiver->end_wait();
    else
      receiver.reset();
    EXPECT_EQ(held.get(), c.last) << c.name;
  }
  {
    auto [sender, rx] = answer_channel();
    auto& tx = sender;
    rx.begin_wait();
    for (std::size_t i = 0; i < ANSWER_QUEUE_LIMIT; ++i)
      tx.offer(std::to_string(i), std::chrono::steady_clock::now());
    auto held =
        std::async(std::launch::async, [&] { return tx.offer("last", std::chrono::steady_clock::now()); });
    std::vector<std::string> taken;
    for (std::size_t i = 0; i <= ANSWER_QUEUE_LIMIT; ++i) {
      auto r = rx.recv_until(std::chrono::steady_clock::now() + 5s);
      if (!r.ok()) break;
      taken.push_back(*r.value);
    }
    EXPECT_EQ(held.get(), Offer::Queued) << "a taken answer makes room";
    ASSERT_EQ(taken.size(), ANSWER_QUEUE_LIMIT + 1);
    EXPECT_EQ(taken.front(), "0");
    EXPECT_EQ(taken.back(), "last");
  }
  {
    auto [tx, rx] = answer_channel();
    rx.begin_wait();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s).status, RecvStatus::Disconnected);
  }
}

// Where an answer has more than one thing wrong, the cases fix which is told first: the head, then
// the 27 fixed bytes, the challenge, an empty ticket or a cut one.
TEST(ConnectAnswer, ChecksInOrderWithTheByteCounts) {
  struct Case {
    const char* name;
    std::string payload;
    std::int32_t challenge;
    std::string expect;  // the ticket, or "error: " + text
  };
  std::string ten(10, 't');
  // A length of 10 needs 27 + 10 = 37 bytes. For the length near 2^32, adding 27 in 32 bits would
  // wrap to 26 and seem to fit in the 28 bytes given, so the comparison must not wrap.
  std::vector<Case> cases = {
      {"37 bytes with length 10 give a 10-byte ticket", answer(5, 10, ten), 5, ten},
      {"bytes beyond 27 + n are ignored", answer(5, 10, ten + "extra"), 5, ten},
      {"36 bytes with length 10 are a truncated ticket", answer(5, 10, ten.substr(1)), 5,
       "error: truncated ticket"},
      {"27 bytes with length 0 are an empty ticket", answer(5, 0, ""), 5, "error: empty ticket"},
      {"26 bytes are a truncated response", answer(5, 0, "").substr(0, 26), 5,
       "error: truncated sb_connect response"},
      {"10 bytes are not a response", std::string("sb_connect"), 5, "error: not an sb_connect response"},
      {"an empty payload is not a response", "", 5, "error: not an sb_connect response"},
      {"a wrong head is not a response", "sb_connectX" + answer(5, 1, "t").substr(11), 5,
       "error: not an sb_connect response"},
      {"another challenge is a mismatch", answer(6, 1, "t"), 5, "error: challenge mismatch"},
      {"minus five matches FB FF FF FF", answer(-5, 1, "t"), -5, "t"},
      {"truncation of the head is told before a mismatch", answer(6, 0, "").substr(0, 26), 5,
       "error: truncated sb_connect response"},
      {"a mismatch is told before a truncated ticket", answer(6, 10, "t"), 5, "error: challenge mismatch"},
      {"a length near 2^32 is a truncated ticket", answer(5, 0xFFFFFFFFu, "t"), 5, "error: truncated ticket"},
  };
  for (const auto& c : cases) {
    auto got = read_connect_answer(c.payload, c.challenge);
    // Ticket and error are folded into one string so that one column can state either outcome.
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.expect) << c.name;
  }
}

TEST(ConnectAnswer, OnlyTheHeadAndTheChallengeTellWhichMintAFrameAnswers) {
  struct Case {
    const char* name;
    std::string payload;
    bool answers;
  };
  std::vector<Case> cases = {
      {"a whole answer", answer(5, 1, "t"), true},
      {"a truncated answer that carries the challenge", answer(5, 0, "").substr(0, 15), true},
      {"a bad ticket still answers", answer(5, 0, ""), true},
      {"one byte short of the challenge", answer(5, 0, "").substr(0, 14), false},
      {"another challenge", answer(6, 1, "t"), false},
      {"another head", "sb_connecT\n" + answer(5, 1, "t").substr(11), false},
      {"no line feed", "sb_connect " + answer(5, 1, "t").substr(11), false},
      {"an empty frame", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_challenge(c.payload, 5), c.answers) << c.name;
}

TEST(FieldRules, GameDirectoriesAndMintFields) {
  for (const std::string& good : std::vector<std::string>{"ferro", "", "Ferro Vale", "../ferro",
                                                          "ferr\xc3\xb2", std::string(4085, 'd')})
    EXPECT_TRUE(is_valid_gamedir(good)) << debug_str(good);
  for (const std::string& bad : std::vector<std::string>{
           std::string(4086, 'd'), std::string("ferro\n"), std::string("a\tb"), std::string("a\x7f"),
           std::string("a\xc2\x85"), std::string("\xff"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_gamedir(bad)) << debug_str(bad);
  EXPECT_EQ(check_gamedir("a\nb").error(),
            "refused: a game directory is text of at most 4085 bytes without control characters");

  EXPECT_TRUE(is_plain_field("10.0.0.1:27015"));
  EXPECT_TRUE(is_plain_field(""));
  EXPECT_TRUE(is_plain_field("caf\xc3\xa9"));
  for (const std::string& bad : std::vector<std::string>{
           std::string("a b"), std::string("a\tb"), std::string("a\nb"), std::string("a\x7f"),
           std::string("a\xc2\xa0"
                       "b"),
           std::string("a\xe3\x80\x80"), std::string("\xc2\x85")})
    EXPECT_FALSE(is_plain_field(bad)) << debug_str(bad);
}

// How long a mint of the tests waits: long for an answer that comes, so
// that a loaded machine cannot make it late, and short for one that never does.
constexpr auto ANSWER_EXPECTED = 10s;
constexpr auto NO_ANSWER_EXPECTED = 100ms;

// A link whose "sidecar" is a thread of the test: it reads the frames that
// the link writes and, for each "sb_connect", offers the answers scripted
// for it, as a sidecar's frame reader would.
struct FakeLink {
  Pipe pipe;
  std::mutex answers_mu;
  std::optional<AnswerSender> answers;
  std::optional<SidecarLink> link;
  std::mutex mu;
  std::condition_variable synced_cv;
  std::deque<std::vector<std::string>> replies;
  std::vector<std::string> seen;
  int syncs_written = 0;
  int syncs_seen = 0;
  std::thread sidecar;

  FakeLink() {
    auto [tx, rx] = answer_channel();
    answers.emplace(std::move(tx));
    ::fcntl(pipe.read_fd, F_SETFL, 0);
    link.emplace(-1, pipe.write_fd, std::move(rx));
    pipe.write_fd = -1;  // the link owns it
    link->answer_wait = ANSWER_EXPECTED;
    sidecar = std::thread([this] { serve(); });
  }
  // Destroying the link closes the pipe, which ends the stand-in.
  ~FakeLink() {
    link.reset();
    sidecar.join();
  }

  void serve() {
    FrameParser parser;
    char buf[8192];
    for (ssize_t n; (n = ::read(pipe.read_fd, buf, sizeof buf)) > 0;) {
      parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      for (auto step = parser.next(); step.kind == FrameParser::Step::Kind::Frame; step = parser.next())
        handle(step.payload);
    }
  }
  void handle(const std::string& payload) {
    std::vector<std::string> reply;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (payload == "sync") {
        ++syncs_seen;
        synced_cv.notify_all();
        return;
      }
      seen.push_back(payload);
      if (payload.starts_with("sb_connect ") && !replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
      }
    }
    std::lock_guard<std::mutex> lock(answers_mu);
    for (auto& r : reply)
      if (answers) answers->offer(r, std::chrono::steady_clock::now());
  }

  // The answers offered after the next "sb_connect" that is written.
  void reply_next(std::vector<std::string> answers_for_it) {
    std::lock_guard<std::mutex> lock(mu);
    replies.push_back(std::move(answers_for_it));
  }
  // A frame straight from the sidecar, whether a mint waits or not.
  AnswerSender::Offer offer(const std::string& payload) {
    std::lock_guard<std::mutex> lock(answers_mu);
    return answers->offer(payload, std::chrono::steady_clock::now());
  }
  void end_answers() {
    std::lock_guard<std::mutex> lock(answers_mu);
    answers.reset();
  }
  // The payloads written since the last call: a marker frame written after
  // them has reached the stand-in, so they have too.
  std::vector<std::string> frames() {
    std::unique_lock<std::mutex> lock(mu);
    int marker = ++syncs_written;
    lock.unlock();
    if (!write_frame(link->stdin_fd, "sync")) return {"the marker could not be written"};
    lock.lock();
    if (!synced_cv.wait_for(lock, 5s, [&] { return syncs_seen >= marker; }))
      return {"the marker was not read"};
    return std::exchange(seen, {});
  }

  MintResult mint(const std::string& server, std::int32_t challenge, const std::string& steamid = "7656",
                  bool secure = true) {
    auto [reply, ignored] = channel<MintResult>();
    return quenmar::mint(*link, MintRequest{reply, server, steamid, challenge, secure});
  }
};

// Points the link's standard input at a pipe nobody reads, until restored.
struct BrokenStdin {
  SidecarLink& link;
  int saved;
  explicit BrokenStdin(SidecarLink& link) : link(link), saved(::dup(link.stdin_fd)) {
    Pipe closed;
    ::close(closed.read_fd);
    closed.read_fd = -1;
    ::dup2(closed.write_fd, link.stdin_fd);
  }
  ~BrokenStdin() {
    ::dup2(saved, link.stdin_fd);
    ::close(saved);
  }
};

TEST(Mint, ReleasesThePreviousSuccessfulMintFirst) {
  FakeLink f;
  f.reply_next({answer(-5, 3, "abc")});
  auto first = f.mint("10.0.0.1:27015", -5);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "abc");
  EXPECT_EQ(f.frames(), std::vector<std::string>{"sb_connect 10.0.0.1:27015 7656 1 -5"});

  f.reply_next({answer(9, 2, "xy")});
  ASSERT_TRUE(f.mint("10.0.0.2:27015", 9, "", false).ok());
  EXPECT_EQ(f.frames(),
            (std::vector<std::string>{"sb_disconnect 10.0.0.1:27015 -5", "sb_connect 10.0.0.2:27015  0 9"}));

  // A failed mint leaves nothing to release.
  f.reply_next({answer(1, 0, "")});
  EXPECT_EQ(f.mint("10.0.0.3:1", 1).error(), "empty ticket");
  EXPECT_EQ(f.frames(),
            (std::vector<std::string>{"sb_disconnect 10.0.0.2:27015 9", "sb_connect 10.0.0.3:1 7656 1 1"}));
  f.reply_next({answer(2, 1, "z")});
  ASSERT_TRUE(f.mint("10.0.0.4:1", 2).ok());
  EXPECT_EQ(f.frames(), std::vector<std::string>{"sb_connect 10.0.0.4:1 7656 1 2"});
}

TEST(Mint, TakesOnlyAFrameThatAnswersItsChallengeUntilItsDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // offered once its request is written
    std::string expect;               // the ticket, or "error: " + text
    std::size_t skipped = 0;          // frames dropped with a debug record
  };
  std::vector<Case> cases = {
      {"its own answer", {answer(5, 1, "t")}, "t"},
      {"an answer to another challenge is skipped", {answer(4, 1, "other"), answer(5, 3, "own")}, "own", 1},
      {"frames that answer nothing are skipped",
       {"garbage", "", "sb_connect\n", "sb_gamedir\n" + answer(5, 1, "t").substr(11), answer(5, 3, "own")},
       "own",
       4},
      {"without its answer the wait runs to the deadline",
       {"garbage", answer(4, 1, "other")},
       "error: the broker did not answer",
       2},
      {"the first frame that answers is the answer", {answer(5, 3, "one"), answer(5, 3, "two")}, "one"},
      {"an answer that carries the challenge is checked",
       {answer(5, 0, "").substr(0, 20), answer(5, 1, "t")},
       "error: truncated sb_connect response"},
      {"a bad ticket in the answer fails the mint", {answer(5, 10, "t")}, "error: truncated ticket"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakeLink f;
    if (c.expect == "error: the broker did not answer") f.link->answer_wait = NO_ANSWER_EXPECTED;
    f.reply_next(c.frames);
    auto got = f.mint("s:1", 5);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.expect) << c.name;
    std::size_t skipped = 0;
    for (auto& r : logs.records())
      if (r.level == log::Level::Debug && r.message.ends_with("that does not answer the mint for s:1"))
        ++skipped;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

TEST(Mint, ALateAnswerNeverServesALaterMint) {
  FakeLink f;
  f.link->answer_wait = NO_ANSWER_EXPECTED;
  EXPECT_EQ(f.mint("s:1", 1).error(), "the broker did not answer");
  f.link->answer_wait = ANSWER_EXPECTED;
  // The answer to the first mint, too late: nobody waits for it.
  EXPECT_EQ(f.offer(answer(1, 4, "late")), AnswerSender::Offer::DroppedFirstOfBurst);
  f.reply_next({answer(1, 3, "own")});
  EXPECT_EQ(*f.mint("s:2", 1), "own");

  // A second answer to one request is gone when the next mint begins, even
  // with the same challenge. (One that came during that mint's wait could
  // not be told from its answer.)
  f.reply_next({answer(3, 5, "first"), answer(3, 5, "again")});
  EXPECT_EQ(*f.mint("s:3", 3), "first");
  f.frames();  // the stand-in has offered both
  f.reply_next({answer(3, 4, "next")});
  EXPECT_EQ(*f.mint("s:4", 3), "next");

  f.end_answers();
  EXPECT_EQ(f.mint("s:5", 4).error(), "the broker exited");
}

TEST(Mint, RefusesFieldsThatWouldChangeTheCommand) {
  FakeLink f;
  f.reply_next({answer(1, 1, "t")});
  ASSERT_TRUE(f.mint("s:1", 1).ok());
  f.frames();
  EXPECT_EQ(f.mint("s:1 extra", 2).error(),
            "refused: the server address holds white space or a control character");
  EXPECT_EQ(f.mint("s:1", 2, "76\n56").error(),
            "refused: the Steam id holds white space or a control character");
  EXPECT_TRUE(f.frames().empty());
  // The earlier mint is still released by the next one that is written.
  f.reply_next({answer(3, 1, "t")});
  ASSERT_TRUE(f.mint("s:2", 3).ok());
  EXPECT_EQ(f.frames(), (std::vector<std::string>{"sb_disconnect s:1 1", "sb_connect s:2 7656 1 3"}));
}

TEST(Mint, WriteFailureIsTheMintFailure) {
  FakeLink f;
  BrokenStdin broken(*f.link);
  EXPECT_EQ(f.mint("s:1", 1).error(), "Broken pipe (os error 32)");
}

TEST(SendGamedir, WritesOnlyChangesAndRetriesAfterAFailure) {
  FakeLink f;
  ASSERT_TRUE(send_gamedir(*f.link, "ferro").ok());
  ASSERT_TRUE(send_gamedir(*f.link, "ferro").ok());
  ASSERT_TRUE(send_gamedir(*f.link, "lumbra").ok());
  ASSERT_TRUE(send_gamedir(*f.link, "").ok());
  EXPECT_EQ(f.frames(), (std::vector<std::string>{"sb_gamedir ferro", "sb_gamedir lumbra", "sb_gamedir "}));

  EXPECT_FALSE(send_gamedir(*f.link, "lumbra\nferro").ok());
  EXPECT_FALSE(send_gamedir(*f.link, std::string(4086, 'd')).ok());
  EXPECT_TRUE(f.frames().empty());
  EXPECT_EQ(f.link->last_gamedir, "");

  // A failed write leaves the last directory, so the same one is written again later.
  {
    BrokenStdin broken(*f.link);
    EXPECT_EQ(send_gamedir(*f.link, "ferro").error(), "Broken pipe (os error 32)");
  }
  ASSERT_TRUE(send_gamedir(*f.link, "ferro").ok());
  EXPECT_EQ(f.frames(), std::vector<std::string>{"sb_gamedir ferro"});
}

TEST(FindBroker, ConfiguredPathIsTheOnlyPlaceTried) {
  TempDir dir;
  // One real file serves two cases, directly and through the link made next.
  testing::write_file(dir / "sidecar", "#!/bin/sh\n");
  std::filesystem::create_symlink(dir / "sidecar", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::string value;
    bool found;
  };
  std::vector<Case> cases = {
      {"a regular file is taken", (dir / "sidecar").string(), true},
      {"a link to a regular file is followed", (dir / "link").string(), true},
      {"a directory gives nothing", (dir / "folder").string(), false},
      {"a missing file gives nothing", (dir / "missing").string(), false},
      {"an empty value gives nothing", "", false},
  };
  for (const auto& c : cases) {
    // The variable is set even for the empty value, so that case shows that an empty setting
    // doesn't fall back to a search elsewhere.
    ScopedEnv env("MAVO_STEAM_BROKER", c.value);
    auto found = find_broker();
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (c.found) {
      // For the link this is the path as configured, not the file it leads to.
      EXPECT_EQ(found->string(), c.value) << c.name;
    }
  }
}

// The failure to start the program has to reach the caller as an error with its path and reason,
// rather than as a sidecar that ends at once.
TEST(SpawnSidecar, MissingProgramIsASpawnFailure) {
  auto spawned = spawn_sidecar("/nonexistent/steam-broker");
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(),
            "spawn /nonexistent/steam-broker failed: No such file or directory (os error 2)");
}

TEST(SpawnSidecar, SidecarGetsTheSignalsTheClientIgnoresBackAtDefault) {
  // An ignored signal stays ignored across exec, unlike one with a handler. The client's choice
  // would therefore pass to the sidecar unless spawn_sidecar resets it.
  ignore_write_signals();
  TempDir dir;
  auto script = dir / "show-ignored";
  // The script replaces itself with grep, which reads its own status and so reports what it
  // inherited. The stream is a temporary and closes at the end of the statement; Linux refuses to
  // run a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\nexec grep SigIgn /proc/self/status\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto spawned = spawn_sidecar(script);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  std::string out;
  // Reads until end of file, as the line may come in pieces. The poll keeps a program that prints
  // nothing from hanging the test.
  for (int i = 0; i < 100; ++i) {
    pollfd p{spawned->stdout_fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(spawned->stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(spawned->stdin_fd);
  ::close(spawned->stdout_fd);
  ::waitpid(spawned->pid, nullptr, 0);
  ASSERT_TRUE(out.starts_with("SigIgn:")) << out;
  // Skips the seven characters of "SigIgn:"; stoull passes over the tab and reads the hexadecimal
  // mask.
  auto ignored = std::stoull(out.substr(7), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is bit 12 or 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << out;
}

// Reads one frame from the descriptor, waiting at most five seconds.
std::optional<std::string> read_one_frame(int fd) {
  // The parser lives only for this call, so bytes that arrive after the first frame in the same
  // read are lost. The five seconds begin anew with each poll.
  FrameParser parser;
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    auto step = parser.next();
    if (step.kind == FrameParser::Step::Kind::Frame) return step.payload;
    if (step.kind == FrameParser::Step::Kind::Error) return std::nullopt;
  }
  return std::nullopt;
}

TEST(SpawnSidecarDeathTest, WorksWhenTheClientRunsWithoutStandardInputAndOutput) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv mode("SBRK_DEV_MODE", std::nullopt);
  auto path = testing::dev_sidecar_path();
  // New descriptors take the lowest free numbers, so those opened by spawn_sidecar can land on 0
  // and 1, the very numbers the sidecar needs for its own input and output. Exit code 2 means that
  // starting or writing failed, 1 a missing or wrong answer.
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        auto spawned = spawn_sidecar(path);
        if (!spawned || !write_frame(spawned->stdin_fd, "sb_connect s:1 7656 0 3")) _exit(2);
        auto got = read_one_frame(spawned->stdout_fd);
        _exit(got && read_connect_answer(*got, 3).ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The sidecar thread and the frame reader with a real development sidecar.
class DevSidecar : public ::testing::Test {
 protected:
  // Has to be passed to finish before it goes away: destroying a thread that is still joinable
  // ends the whole test program. The sender is optional so that finish can drop it first.
  struct Running {
    pid_t pid;
    std::optional<Sender<SidecarRequest>> requests;
    std::thread reader;
    std::thread server;
  };

  Running start(std::chrono::nanoseconds answer_wait = MINT_ANSWER_WAIT) {
    auto path = testing::dev_sidecar_path();
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("build steam-broker-dev first");
    auto spawned = spawn_sidecar(path);
    if (!spawned) throw std::runtime_error(spawned.error());
    auto [answer_tx, answer_rx] = answer_channel();
    auto [request_tx, request_rx] = channel<SidecarRequest>();
    SidecarLink link(spawned->pid, spawned->stdin_fd, std::move(answer_rx));
    link.answer_wait = answer_wait;
    Running r{spawned->pid, std::move(request_tx), {}, {}};
    r.reader = std::thread(frame_reader_thread, spawned->stdout_fd, std::move(answer_tx));
    r.server = std::thread(sidecar_thread, std::move(link), std::move(request_rx));
    return r;
  }

  MintResult mint(Running& r, const std::string& server, std::int32_t challenge) {
    auto [tx, rx] = channel<MintResult>();
    r.requests->send(MintRequest{tx, server, "76561198000000000", challenge, true});
    // This thread keeps its own sender, so a request dropped without a reply shows up as this
    // timeout and not as a disconnect.
    auto got = rx.recv_for(15s);
    if (!got.ok()) return err("no reply");
    return std::move(*got.value);
  }

  // Dropping the last sender ends the thread, which kills and reaps the sidecar.
  void finish(Running& r) {
    // The order matters: the server thread must end first, because killing the sidecar closes the
    // output on which the reader is waiting. Joining the reader first could wait forever on a
    // silent sidecar.
    r.requests.reset();
    r.server.join();
    r.reader.join();
    // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
    // yet waited for would still be found, so ESRCH shows that it was reaped.
    EXPECT_EQ(::kill(r.pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  TempDir dir;
  LogCapture logs;
};

TEST_F(DevSidecar, ServesGameDirectoriesAndMints) {
  auto record = dir / "frames.log";
  ScopedEnv rec("SBRK_DEV_RECORD", record.string());
  ScopedEnv mode("SBRK_DEV_MODE", std::nullopt);
  auto r = start();
  r.requests->send(SetGameDirRequest{"lumbra"});
  auto first = mint(r, "10.0.0.1:27015", -5);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "DEVTICKET-10.0.0.1:27015");
  r.requests->send(SetGameDirRequest{"lumbra"});
  r.requests->send(SetGameDirRequest{"no\tgood"});
  auto second = mint(r, "10.0.0.2:27016", 77);
  ASSERT_TRUE(second.ok()) << second.error();
  finish(r);

  EXPECT_EQ(testing::read_lines(record),
            (std::vector<std::string>{
                "sb_gamedir ferro", "sb_gamedir lumbra", "sb_connect 10.0.0.1:27015 76561198000000000 1 -5",
                "sb_disconnect 10.0.0.1:27015 -5", "sb_connect 10.0.0.2:27016 76561198000000000 1 77"}));
  EXPECT_TRUE(logs.has("steam broker: minted 24 bytes for 10.0.0.1:27015"));
  EXPECT_TRUE(
      logs.has("steam broker: gamedir no\tgood failed: refused: a game directory is text of at most 4085 "
               "bytes without control characters"));
  EXPECT_TRUE(logs.has("steam broker: sidecar thread ending"));
}

TEST_F(DevSidecar, MisbehavingSidecarsFailTheMintWithTheirTexts) {
  struct Case {
    const char* mode;
    std::string error;
    std::optional<std::string> logged;
  };
  std::vector<Case> cases = {
      {"garbage", "the broker did not answer", {}},
      {"exit", "the broker exited", {}},
      {"badheader", "the broker exited", "steam-broker frame error: invalid frame magic"},
      {"silent", "the broker did not answer", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("SBRK_DEV_MODE", c.mode);
    logs.clear();
    auto r = start(300ms);
    auto got = mint(r, "10.0.0.1:27015", 1);
    EXPECT_EQ(got.ok() ? "ok" : got.error(), c.error) << c.mode;
    EXPECT_TRUE(logs.has("steam broker: mint for 10.0.0.1:27015 failed: " + c.error)) << c.mode;
    if (c.logged) {
      EXPECT_TRUE(logs.has(*c.logged)) << c.mode;
    }
    finish(r);
  }
}

TEST_F(DevSidecar, ALateAnswerNeverServesALaterMint) {
  struct Case {
    const char* order;  // the late answer before or after the next one's own
    bool same_challenge;
  };
  std::vector<Case> cases = {{"before", false}, {"after", true}, {"after", false}};
  for (const auto& c : cases) {
    ScopedEnv mode("SBRK_DEV_MODE", "late_one");
    ScopedEnv order("SBRK_DEV_LATE_ORDER", c.order);
    auto r = start(1s);
    auto challenge = [&](std::int32_t i) { return c.same_challenge ? 7 : i; };
    std::string name = std::string(c.order) + (c.same_challenge ? ", one challenge" : ", challenges differ");
    EXPECT_EQ(mint(r, "s:1", challenge(1)).error(), "the broker did not answer") << name;
    for (std::int32_t i = 2; i <= 4; ++i) {
      auto server = "s:" + std::to_string(i);
      auto got = mint(r, server, challenge(i));
      EXPECT_EQ(got ? *got : got.error(), "DEVTICKET-" + server) << name;
    }
    finish(r);
  }
}

TEST_F(DevSidecar, FloodOfUnsolicitedFramesIsDroppedAndMintsGoOn) {
  ScopedEnv mode("SBRK_DEV_MODE", "flood");
  ScopedEnv length("SBRK_DEV_FLOOD_MS", "600");
  ScopedEnv frames("SBRK_DEV_FLOOD_FRAMES", "100000");
  auto r = start();
  for (int i = 1; i <= 8; ++i) {
    auto server = "s:" + std::to_string(i);
    auto got = mint(r, server, i);
    EXPECT_EQ(got ? *got : got.error(), "DEVTICKET-" + server);
    std::this_thread::sleep_for(100ms);
  }
  finish(r);
  auto warnings = logs.messages(log::Level::Warn);
  auto dropped = std::count(warnings.begin(), warnings.end(),
                            "steam broker: dropping sidecar frames that no mint waits for");
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 3) << "one record for a burst, not one a frame";
}

TEST(SidecarLinkLifetime, DestroyingTheLinkKillsAndReapsTheProcess) {
  ScopedEnv mode("SBRK_DEV_MODE", "silent");
  auto spawned = spawn_sidecar(testing::dev_sidecar_path());
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  ::close(spawned->stdout_fd);
  pid_t pid = spawned->pid;
  {
    auto [tx, rx] = answer_channel();
    SidecarLink link(pid, spawned->stdin_fd, std::move(rx));
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quenmar
