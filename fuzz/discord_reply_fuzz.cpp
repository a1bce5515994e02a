// The Discord client's replies. Input: the bytes the peer writes on the IPC
// socket, after which it closes its end, so that a short stream ends at
// once instead of waiting out the reply time-out. The input is also put in
// one frame of its own, as a JSON text when it does not parse as JSON.
//
// Properties:
// - the frames read equal a second reading of the stream: a header of
//   opcode and length, a length of at most MAX_REPLY_BYTES, a payload that
//   is UTF-8 JSON; anything else (a cut header or payload, a longer
//   announcement, a payload that is not JSON) is an error, and reading
//   stops there;
// - a frame made by encode_frame around valid JSON carries its header in
//   little-endian order and reads back as the same JSON.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "discord_ipc.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"
#include "text_rules.hpp"

namespace {

using nlohmann::json;
namespace ipc = quenmar::discord_ipc;
using quenmar::fuzz::le32;

constexpr std::chrono::milliseconds SHORT_WAIT{2000};
constexpr int MAX_FRAMES = 32;

// The replies the stream holds, in order, up to the first one that cannot
// be read; nothing stands for that one.
std::vector<std::optional<json>> read_replies(std::string_view s) {
  std::vector<std::optional<json>> out;
  while (out.size() < MAX_FRAMES) {
    if (s.size() < 8 || le32(s, 4) > ipc::MAX_REPLY_BYTES || s.size() - 8 < le32(s, 4)) {
      out.emplace_back();
      break;
    }
    const std::string_view payload = s.substr(8, le32(s, 4));
    s.remove_prefix(8 + payload.size());
    json value = json::parse(payload, nullptr, false);
    if (!quenmar::fuzz::utf8_code_points(payload) || value.is_discarded()) {
      out.emplace_back();
      break;
    }
    out.emplace_back(std::move(value));
  }
  return out;
}

// Writes what the socket takes at once, closes the writing end and hands
// back the bytes written and the client on the other end.
std::pair<std::string_view, ipc::Client> peer_with(std::string_view bytes, std::string_view input) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, input);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return {bytes.substr(0, sent), ipc::Client::adopt(fds[0], SHORT_WAIT)};
}

void check_stream(std::string_view bytes, std::string_view input) {
  auto [written, client] = peer_with(bytes, input);
  for (const auto& expected : read_replies(written)) {
    auto reply = client.read_frame();
    FUZZ_CHECK(reply.ok() == expected.has_value(), input);
    if (!reply) break;
    FUZZ_CHECK(*reply == *expected, input);
  }
}

void check_round_trip(std::string_view input) {
  json value = json::parse(input, nullptr, false);
  if (value.is_discarded()) value = json(quenmar::to_valid_utf8(input));
  const std::string payload = ipc::to_wire(value);
  if (payload.size() > ipc::MAX_REPLY_BYTES) return;
  // What travels is the serialised text: a number too large for a double
  // goes out as null, and reads back as that.
  const json sent = json::parse(payload, nullptr, false);
  FUZZ_CHECK(!sent.is_discarded(), input);
  const auto op = static_cast<std::uint32_t>(input.size() % 3);
  const std::string frame = ipc::encode_frame(op, payload);
  FUZZ_CHECK(frame.size() == 8 + payload.size() && le32(frame, 0) == op && le32(frame, 4) == payload.size(),
             input);
  auto [written, client] = peer_with(frame, input);
  FUZZ_CHECK(written.size() == frame.size(), input);
  auto reply = client.read_frame();
  FUZZ_CHECK(reply && *reply == sent, input);
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  check_stream(input, input);
  check_round_trip(input);
  return 0;
}
