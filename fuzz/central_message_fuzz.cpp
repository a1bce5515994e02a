// A text message from the site's backend on the relay. Input: the message
// text. An input of odd length meets a stand-in sidecar thread that records
// what it is asked and answers at once (a ticket made of the server address,
// or "empty ticket" for an empty Steam id); one of even length meets no
// sidecar, as when none is bundled. Neither ever starts a process or waits.
//
// Properties:
// - anything but a JSON object with a string "t" naming one of the four
//   types is ignored: no record, no answer, no change of state;
// - "ready" and "draining" write their one record; only "draining" ends
//   the connection; "broker_token" with a string token replaces the held
//   token, silently;
// - the only thing ever written to the socket is one ticket response, for a
//   ticket request with a non-empty string id: compact JSON with sorted
//   keys, exactly the keys of a success or a failure, the id unchanged, the
//   challenge's low 32 bits, and the failure text or the ticket that the
//   request's fields call for;
// - the sidecar gets the game directory ahead of the mint, and the mint the
//   request's fields read with their defaults; nothing without a server,
//   and nothing for a game directory longer than 4085 bytes or holding a
//   control character, which is answered with the refusal and logged once;
//   any other text, empty included, is handed on as it is.
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app_checks.hpp"
#include "fuzz_support.hpp"
#include "json_members.hpp"
#include "relay.hpp"
#include "steam.hpp"

namespace {

using nlohmann::json;
using quenmar::fuzz::int64_member;
using quenmar::fuzz::member;
using quenmar::testing::FakeApp;
using quenmar::testing::LogCapture;

constexpr std::string_view SENTINEL_TOKEN = "token held before the message";

class RecordingSocket : public quenmar::MessageSocket {
 public:
  quenmar::Status send_text(const std::string& text) override {
    sent.push_back(text);
    return {};
  }
  quenmar::Result<quenmar::WsMessage> read() override { return quenmar::err("not read here"); }
  std::vector<std::string> sent;
};

// What the stand-in sidecar thread was asked, one line per request.
struct SidecarRecord {
  std::mutex mu;
  std::vector<std::string> requests;
};

std::shared_ptr<SidecarRecord> SIDECAR = std::make_shared<SidecarRecord>();
std::optional<quenmar::Sender<quenmar::SidecarRequest>> SIDECAR_SENDER;

void serve_requests(std::shared_ptr<SidecarRecord> record,
                    quenmar::Receiver<quenmar::SidecarRequest> requests) {
  for (;;) {
    auto next = requests.recv();
    if (!next.ok()) return;
    if (auto* dir = std::get_if<quenmar::SetGameDirRequest>(&*next.value)) {
      std::lock_guard<std::mutex> lock(record->mu);
      record->requests.push_back("gamedir " + dir->dir);
      continue;
    }
    auto& mint = std::get<quenmar::MintRequest>(*next.value);
    {
      std::lock_guard<std::mutex> lock(record->mu);
      record->requests.push_back(
          fmt::format("mint {}|{}|{}|{}", mint.server, mint.steamid, mint.challenge, mint.secure ? 1 : 0));
    }
    mint.reply.send(mint.steamid.empty() ? quenmar::MintResult(quenmar::err("empty ticket"))
                                         : quenmar::MintResult(mint.server));
  }
}

void use_sidecar(bool present) {
  std::lock_guard<std::mutex> lock(BROKER_STATE.sidecar_sender_mu);
  if (present)
    BROKER_STATE.sidecar_sender = SIDECAR_SENDER;
  else
    BROKER_STATE.sidecar_sender.reset();
}

void reset_state() {
  BROKER_STATE.steam_connected = false;
  std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
  BROKER_STATE.pairing_token = std::string(SENTINEL_TOKEN);
}

std::optional<std::string> held_token() {
  std::lock_guard<std::mutex> lock(BROKER_STATE.pairing_token_mu);
  return BROKER_STATE.pairing_token;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::string base64_decode(std::string_view text, bool& ok) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  ok = text.size() % 4 == 0;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; ok && i < text.size() - pad; ++i) {
    const auto v = ALPHABET.find(text[i]);
    if (v == std::string_view::npos) ok = false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v & 0x3F);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Padding fills the last group exactly; leftover bits must be zero.
  ok = ok && bits == 2 * static_cast<int>(pad) && (acc & ((1u << bits) - 1)) == 0;
  return out;
}

struct Expected {
  std::string server;
  std::int32_t challenge = 0;
  std::string steamid;
  bool secure = false;
  std::optional<std::string> gamedir;
};

Expected expected_request(const json& message) {
  Expected e;
  e.server = text_member(message, "server").value_or("");
  e.challenge = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(int64_member(message, "challenge").value_or(0)) & 0xFFFFFFFFu));
  e.steamid = text_member(message, "steamid").value_or("0");
  e.secure = int64_member(message, "secure").value_or(0) >= 1;
  e.gamedir = text_member(message, "gamedir");
  return e;
}

constexpr std::string_view GAMEDIR_REFUSED =
    "refused: a game directory is text of at most 4085 bytes without control characters";

// JSON texts are valid UTF-8, so the control characters are C0, DEL and the
// two-byte encodings C2 80 to C2 9F of C1.
bool refused_gamedir(const Expected& e) {
  if (!e.gamedir) return false;
  const std::string& dir = *e.gamedir;
  if (dir.size() > 4085) return true;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const auto c = static_cast<unsigned char>(dir[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < dir.size() && static_cast<unsigned char>(dir[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::vector<std::string> expected_sidecar_requests(const Expected& e) {
  if (e.server.empty() || refused_gamedir(e)) return {};
  std::vector<std::string> out;
  if (e.gamedir) out.push_back("gamedir " + *e.gamedir);
  out.push_back(fmt::format("mint {}|{}|{}|{}", e.server, e.steamid, e.challenge, e.secure ? 1 : 0));
  return out;
}

void check_response(const std::string& text, const std::string& id, const Expected& e, bool sidecar,
                    std::string_view input) {
  json answer = json::parse(text, nullptr, false);
  FUZZ_CHECK(answer.is_object() && answer.dump() == text, input);
  FUZZ_CHECK(text_member(answer, "t") == std::optional<std::string>("steam_ticket_res"), input);
  FUZZ_CHECK(text_member(answer, "id") == std::optional<std::string>(id), input);
  const json* challenge = member(answer, "challenge");
  FUZZ_CHECK(challenge && challenge->is_number_integer() && challenge->get<std::int64_t>() == e.challenge,
             input);
  std::optional<std::string> failure;
  if (e.server.empty())
    failure = "no server address";
  else if (refused_gamedir(e))
    failure = std::string(GAMEDIR_REFUSED);
  else if (!sidecar)
    failure = "no steam sidecar";
  else if (e.steamid.empty())
    failure = "empty ticket";
  FUZZ_CHECK(answer.size() == 4, input);
  if (failure) {
    FUZZ_CHECK(text_member(answer, "err") == failure, input);
    return;
  }
  const auto ticket = text_member(answer, "ticket");
  FUZZ_CHECK(ticket.has_value(), input);
  bool ok = false;
  FUZZ_CHECK(base64_decode(*ticket, ok) == e.server && ok, input);
}

void check_message(const json& message, const std::string& type, quenmar::MessageAction action,
                   const RecordingSocket& socket, LogCapture& logs, bool sidecar, std::string_view input) {
  auto records = logs.records();
  FUZZ_CHECK((action == quenmar::MessageAction::End) == (type == "draining"), input);
  FUZZ_CHECK(BROKER_STATE.steam_connected.load() == (type == "ready"), input);
  const auto token = text_member(message, "token");
  const bool replaces = type == "broker_token" && token;
  FUZZ_CHECK(held_token() == (replaces ? token : std::optional<std::string>(SENTINEL_TOKEN)), input);
  if (type == "ready" || type == "draining") {
    const char* text = type == "ready" ? "steam broker: paired and listening"
                                       : "steam broker: central is draining, reconnecting";
    FUZZ_CHECK(records.size() == 1 && records[0].level == quenmar::log::Level::Info &&
                   records[0].target == quenmar::log::STEAM && records[0].message == text,
               input);
  } else if (type != "steam_ticket_req") {
    FUZZ_CHECK(records.empty(), input);
  }
  std::vector<std::string> asked;
  {
    std::lock_guard<std::mutex> lock(SIDECAR->mu);
    asked.swap(SIDECAR->requests);
  }
  const auto id = text_member(message, "id");
  if (type != "steam_ticket_req" || !id || id->empty()) {
    FUZZ_CHECK(socket.sent.empty() && asked.empty(), input);
    if (type == "steam_ticket_req") FUZZ_CHECK(records.empty(), input);
    return;
  }
  const Expected e = expected_request(message);
  if (!e.server.empty() && refused_gamedir(e)) {
    const auto text = fmt::format("steam broker: gamedir {} failed: {}", *e.gamedir, GAMEDIR_REFUSED);
    FUZZ_CHECK(records.size() == 1 && records[0].level == quenmar::log::Level::Warn &&
                   records[0].target == quenmar::log::STEAM && records[0].message == text,
               input);
  } else {
    FUZZ_CHECK(records.empty(), input);
  }
  FUZZ_CHECK(socket.sent.size() == 1, input);
  check_response(socket.sent[0], *id, e, sidecar, input);
  FUZZ_CHECK(asked == (sidecar ? expected_sidecar_requests(e) : std::vector<std::string>{}), input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  quenmar::fuzz::isolate();
  auto [tx, rx] = quenmar::channel<quenmar::SidecarRequest>();
  SIDECAR_SENDER = std::move(tx);
  std::thread(serve_requests, SIDECAR, std::move(rx)).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  const bool sidecar = size % 2 == 1;
  use_sidecar(sidecar);
  reset_state();

  FakeApp app;
  app.add_window("boot");
  RecordingSocket socket;
  LogCapture logs;
  const auto action = quenmar::handle_central_message(app, socket, std::string(input));

  json message = json::parse(input, nullptr, false);
  std::string type;
  if (message.is_object()) {
    const auto t = text_member(message, "t");
    if (t && (*t == "ready" || *t == "draining" || *t == "broker_token" || *t == "steam_ticket_req"))
      type = *t;
  }
  if (type.empty()) message = json::object();
  check_message(message, type, action, socket, logs, sidecar, input);
  FUZZ_CHECK(quenmar::fuzz::app_untouched(app), input);
  return 0;
}
