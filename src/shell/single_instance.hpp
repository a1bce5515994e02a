// Single instance: one running client per user. The first launch holds a
// lock in a directory only its user can enter and listens on a Unix socket
// beside it; a later launch finds the lock taken, hands its arguments and
// working directory over that socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "result.hpp"
#include "shell/instance_message.hpp"

namespace quenmar::shell {

// How long a second launch waits for the running client: to start
// listening after it took the lock, and to confirm a message it was sent.
inline constexpr std::chrono::milliseconds LISTEN_WAIT{2000};
inline constexpr std::chrono::milliseconds ACK_WAIT{5000};
// A connection that has not sent its whole message by then is dropped.
inline constexpr unsigned CONNECTION_TIMEOUT_SECS = 5;
// Connections read at once; later launches wait in the socket's queue.
inline constexpr std::size_t MAX_PENDING_CONNECTIONS = 8;

// The running client's side: the lock and the listening socket. Messages are
// read on the default main context, without blocking it.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
  // Starts watching the socket; each complete, valid message goes to the handler.
  virtual void start(std::function<void(InstanceMessage)> on_message) = 0;
};

struct InstanceClaim {
  enum class Kind { Primary, HandedOver, Unavailable } kind = Kind::Unavailable;
  std::unique_ptr<InstanceServer> server;  // Primary
  std::string reason;                      // Unavailable: why there is no single instance
};

// Becomes the running client, or hands the message to the one that runs.
// The lock and the socket are kept in `dir`, made private first.
InstanceClaim claim_instance(const std::filesystem::path& dir, const InstanceMessage& message);

}  // namespace quenmar::shell
