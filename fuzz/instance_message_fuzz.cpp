// The message a second launch hands to the running client. Input: the
// message bytes as they arrive; the same bytes split at line feeds also
// make the fields of a message that is encoded and read back, and a short
// input that begins with "R" makes one with a count of arguments at the
// limit (the second byte picks one below, at or above it).
//
// Properties:
// - a message that is read lies within the size and argument limits, and
//   its fields are valid UTF-8 without NUL bytes;
// - a message whose bytes are all valid UTF-8 encodes back to those bytes;
// - a message within the limits survives an encode and a read unchanged;
//   one past either limit is refused.
#include <string>

#include "fuzz_support.hpp"
#include "shell/instance_message.hpp"
#include "text.hpp"

namespace {

namespace shell = quenmar::shell;

bool clean_field(const std::string& s) {
  return quenmar::is_valid_utf8(s) && s.find('\0') == std::string::npos;
}

std::string field_text(std::string_view raw) {
  std::string s = quenmar::to_valid_utf8(raw);
  std::erase(s, '\0');
  return s;
}

void check_read(std::string_view bytes, std::string_view input) {
  auto message = shell::decode_instance_message(bytes);
  if (!message) return;
  FUZZ_CHECK(bytes.size() <= shell::MAX_INSTANCE_MESSAGE_BYTES, input);
  FUZZ_CHECK(message->args.size() <= shell::MAX_INSTANCE_ARGS, input);
  FUZZ_CHECK(clean_field(message->cwd), input);
  for (const auto& arg : message->args) FUZZ_CHECK(clean_field(arg), input);
  if (quenmar::is_valid_utf8(bytes)) FUZZ_CHECK(shell::encode_instance_message(*message) == bytes, input);
}

void check_round_trip(const shell::InstanceMessage& message, std::string_view input) {
  const std::string bytes = shell::encode_instance_message(message);
  auto back = shell::decode_instance_message(bytes);
  const bool within =
      bytes.size() <= shell::MAX_INSTANCE_MESSAGE_BYTES && message.args.size() <= shell::MAX_INSTANCE_ARGS;
  FUZZ_CHECK(back.ok() == within, input);
  if (back) FUZZ_CHECK(back->cwd == message.cwd && back->args == message.args, input);
}

shell::InstanceMessage message_from_lines(std::string_view input) {
  shell::InstanceMessage message;
  auto first = quenmar::fuzz::split_fields(input, 2);
  message.cwd = field_text(first[0]);
  for (std::string_view rest = first[1]; !rest.empty();) {
    auto fields = quenmar::fuzz::split_fields(rest, 2);
    message.args.push_back(field_text(fields[0]));
    rest = fields[1];
  }
  return message;
}

// As many arguments as the limit allows, give or take one, cut from the
// input in turn.
shell::InstanceMessage message_at_the_limit(std::string_view input) {
  shell::InstanceMessage message = message_from_lines(input.substr(2));
  const std::size_t count = shell::MAX_INSTANCE_ARGS - 1 + static_cast<unsigned char>(input[1]) % 3;
  std::vector<std::string> pool = message.args;
  if (pool.empty()) pool.push_back("x");
  message.args.clear();
  for (std::size_t i = 0; i < count; ++i) message.args.push_back(pool[i % pool.size()]);
  return message;
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  check_read(input, input);
  check_round_trip(message_from_lines(input), input);
  // Thousands of arguments are slow to build; short inputs are enough to
  // vary their content.
  if (input.size() >= 2 && input.size() <= 16 && input[0] == 'R')
    check_round_trip(message_at_the_limit(input), input);
  return 0;
}
