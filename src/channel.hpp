// Unbounded first-in-first-out channel between the client's threads.
//
// The sending end is copyable; the receiving end is unique. A send fails
// once the receiver is gone. A receive tells a message, a time-out and
// "disconnected" (every sender gone and the queue empty) apart. A request
// that needs an answer carries a channel of its own as its reply channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenmar {

enum class RecvStatus { Message, Timeout, Disconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;

  bool ok() const { return status == RecvStatus::Message; }
};

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value; false (and the value is dropped) when the receiver is gone.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without limit.
  Received<T> recv() {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits until the deadline on the monotonic clock.
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(core_->mu);
    bool ready = core_->cv.wait_until(lock, deadline,
                                      [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    return take(lock);
  }

  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a queued message without waiting.
  Received<T> try_recv() {
    std::unique_lock<std::mutex> lock(core_->mu);
    if (core_->queue.empty() && core_->senders != 0) return {RecvStatus::Timeout, std::nullopt};
    return take(lock);
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return {RecvStatus::Disconnected, std::nullopt};
    Received<T> r{RecvStatus::Message, std::move(core_->queue.front())};
    core_->queue.pop_front();
    return r;
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quenmar
