// Work handed to the event loop of the main thread.
//
// A post from the main thread runs at once; from any other thread it is
// queued and runs on a later turn of the default main context. Once the
// loop has ended, posts fail and queued work is dropped, so a thread
// waiting for an answer is released instead of waiting for ever.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "channel.hpp"
#include "result.hpp"

namespace quenmar::shell {

// What a call or post gives once the loop has ended.
inline Error loop_gone() {
  return err("the event loop has ended");
}

// How much queued work one turn of the loop runs. The rest waits for the
// next turn, so that the loop's other sources (input, the web views, the
// timers) get their turn between the parts of a burst of posts.
inline constexpr std::size_t MAX_WORK_PER_TURN = 64;

class MainQueue {
 public:
  // Must be made on the main thread.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  Status post(std::function<void()> work);
  // The loop has ended: drops what is queued and refuses later posts.
  void close();

  // Runs the work on the main thread and gives back its answer; a caller on
  // another thread waits for it. The answer is `gone` when the loop ended first.
  template <class R>
  R call(const std::function<R()>& work, const R& gone) {
    if (on_main_thread()) return closed() ? gone : work();
    auto [tx, rx] = channel<R>();
    if (!post([work, tx = std::move(tx)] { tx.send(work()); })) return gone;
    auto answer = rx.recv();
    return answer.ok() ? std::move(*answer.value) : gone;
  }

 private:
  static int dispatch_cb(void* data);
  bool closed();
  // Runs up to MAX_WORK_PER_TURN items; true when more are waiting.
  bool run_queued();

  std::thread::id main_thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool scheduled_ = false;
  unsigned source_ = 0;
};

}  // namespace quenmar::shell
