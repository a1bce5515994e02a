// The sidecar's frame stream. Input: the bytes the sidecar writes; the
// same bytes split at line feeds also give the payloads of a stream that is
// written frame by frame (a piece that begins with "*" stands for a payload
// of 4095 to 4097 bytes made by repeating it).
//
// Properties:
// - the parser's steps (payloads, then NeedMore or the one error) equal a
//   second reading of the frame format over the whole stream;
// - the stream fed whole or in pieces cut where the input says gives the
//   same steps;
// - no payload is longer than MAX_PAYLOAD;
// - after an error every later step repeats it, also once more bytes come;
// - frames written by write_frame read back as their payloads, in order,
//   and a payload over MAX_PAYLOAD is refused with nothing written.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sbrk.hpp"

namespace {

using quenmar::FrameParser;
using Kind = FrameParser::Step::Kind;

struct Reading {
  std::vector<std::string> payloads;
  std::string error;  // empty when the stream ends waiting for more bytes
};

// The frame format read straight from the stream.
Reading read_frames(std::string_view s) {
  Reading r;
  while (s.size() >= 6) {
    if (s.substr(0, 4) != "SBRK") {
      r.error = "invalid frame magic";
      return r;
    }
    const std::size_t n = static_cast<unsigned char>(s[4]) + 256u * static_cast<unsigned char>(s[5]);
    if (n > 4096) {
      r.error = "frame too large";
      return r;
    }
    if (s.size() < 6 + n) break;
    r.payloads.emplace_back(s.substr(6, n));
    s.remove_prefix(6 + n);
  }
  return r;
}

// Takes every step the parser has; stops at NeedMore or after the error,
// which must then repeat.
void drain(FrameParser& parser, Reading& out, std::string_view input) {
  if (!out.error.empty()) {
    auto again = parser.next();
    FUZZ_CHECK(again.kind == Kind::Error && again.payload == out.error, input);
    return;
  }
  for (;;) {
    auto step = parser.next();
    if (step.kind == Kind::NeedMore) return;
    if (step.kind == Kind::Error) {
      FUZZ_CHECK(!step.payload.empty(), input);
      out.error = step.payload;
      for (int i = 0; i < 3; ++i) {
        auto again = parser.next();
        FUZZ_CHECK(again.kind == Kind::Error && again.payload == out.error, input);
      }
      return;
    }
    FUZZ_CHECK(step.payload.size() <= quenmar::MAX_PAYLOAD, input);
    out.payloads.push_back(std::move(step.payload));
  }
}

// Piece lengths come from the input's own bytes, so that every cut point is
// reachable and each input cuts the same way every time.
Reading read_in_pieces(std::string_view stream, std::string_view input) {
  FrameParser parser;
  Reading r;
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.size(); ++k) {
    const std::size_t want = 1 + static_cast<unsigned char>(stream[(k * 7) % stream.size()]) % 9;
    const std::size_t len = std::min(want, stream.size() - at);
    parser.feed(stream.substr(at, len));
    at += len;
    drain(parser, r, input);
  }
  return r;
}

void check_stream(std::string_view stream, std::string_view input) {
  const Reading expected = read_frames(stream);
  FrameParser whole;
  whole.feed(stream);
  Reading at_once;
  drain(whole, at_once, input);
  FUZZ_CHECK(at_once.payloads == expected.payloads && at_once.error == expected.error, input);
  if (!at_once.error.empty()) {
    whole.feed("SBRK\0\0");
    drain(whole, at_once, input);
  }
  const Reading pieces = read_in_pieces(stream, input);
  FUZZ_CHECK(pieces.payloads == expected.payloads && pieces.error == expected.error, input);
}

std::vector<std::string> payloads_from_lines(std::string_view input) {
  std::vector<std::string> out;
  for (std::string_view rest = input; !rest.empty() && out.size() < 8;) {
    auto fields = quenmar::fuzz::split_fields(rest, 2);
    std::string piece(fields[0]);
    if (piece.size() >= 2 && piece[0] == '*') {
      const std::size_t len = quenmar::MAX_PAYLOAD - 1 + static_cast<unsigned char>(piece[1]) % 3;
      std::string big;
      while (big.size() < len) big += piece;
      big.resize(len);
      piece = std::move(big);
    }
    out.push_back(std::move(piece));
    rest = fields[1];
  }
  return out;
}

// Everything written to a pipe; eight frames of at most 4102 bytes fit in
// its buffer, so the writes never wait for a reader.
std::string written_frames(const std::vector<std::string>& payloads, std::vector<std::string>& accepted,
                           std::string_view input) {
  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, input);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
  for (const auto& p : payloads) {
    auto st = quenmar::write_frame(fds[1], p);
    FUZZ_CHECK(st.ok() == (p.size() <= quenmar::MAX_PAYLOAD), input);
    if (st)
      accepted.push_back(p);
    else
      FUZZ_CHECK(st.error() == "payload too large", input);
  }
  ::close(fds[1]);
  std::string bytes;
  char buf[8192];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return bytes;
}

void check_round_trip(std::string_view input) {
  std::vector<std::string> accepted;
  const std::string bytes = written_frames(payloads_from_lines(input), accepted, input);
  std::size_t total = 0;
  for (const auto& p : accepted) total += quenmar::FRAME_HEADER_BYTES + p.size();
  FUZZ_CHECK(bytes.size() == total, input);
  const Reading back = read_in_pieces(bytes, input);
  FUZZ_CHECK(back.payloads == accepted && back.error.empty(), input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  check_stream(input, input);
  check_round_trip(input);
  return 0;
}
