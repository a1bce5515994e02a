// What a second launch of the client hands to the running one: its working
// directory and its complete argument list, program path first.
//
// On the wire: the magic line, then the directory and each argument, every
// field ended by a NUL byte. Arguments may hold any bytes but NUL, so no
// escaping is needed, and the receiver never trusts what it reads: the size
// and the number of fields are limited, and text that is not UTF-8 is
// repaired before it reaches the client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar::shell {

inline constexpr std::string_view INSTANCE_MAGIC{"quenmar-instance/1\n", 19};
inline constexpr std::size_t MAX_INSTANCE_MESSAGE_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_INSTANCE_ARGS = 4096;
// The running client's answer once it has taken a message.
inline constexpr std::string_view INSTANCE_ACK = "ok\n";

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_instance_message(const InstanceMessage& message);
Result<InstanceMessage> decode_instance_message(std::string_view bytes);

}  // namespace quenmar::shell
