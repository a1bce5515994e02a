/*
 * Packs a launch message into bytes and unpacks it again, refusing input that is oversized,
 * wrongly marked or cut off.
 */
#include "shell/instance_message.hpp"

#include "text.hpp"

namespace quenmar::shell {

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out(INSTANCE_MAGIC);
  out += message.cwd;
  out += '\0';
  for (const auto& arg : message.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

Result<InstanceMessage> decode_instance_message(std::string_view bytes) {
  if (bytes.size() > MAX_INSTANCE_MESSAGE_BYTES) return err("message too large");
  if (bytes.substr(0, INSTANCE_MAGIC.size()) != INSTANCE_MAGIC) return err("not a launch message");
  bytes.remove_prefix(INSTANCE_MAGIC.size());
  // The closing NUL guarantees at least one field, so fields.front() exists, and that each find
  // below succeeds.
  if (bytes.empty() || bytes.back() != '\0') return err("truncated message");

  std::vector<std::string> fields;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    // The directory counts as a field too: 4097 fields pass, which is 4096 arguments, and the next
    // is refused.
    if (fields.size() > MAX_INSTANCE_ARGS) return err("too many arguments");
    fields.push_back(to_valid_utf8(bytes.substr(0, end)));
    bytes.remove_prefix(end + 1);
  }
  InstanceMessage message;
  message.cwd = std::move(fields.front());
  message.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return message;
}

}  // namespace quenmar::shell
