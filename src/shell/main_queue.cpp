#include "shell/main_queue.hpp"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace quenmar::shell {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  close();
  std::lock_guard<std::mutex> lock(mu_);
  if (source_) g_source_remove(source_);
}

bool MainQueue::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Status MainQueue::post(std::function<void()> work) {
  if (on_main_thread()) {
    if (closed()) return loop_gone();
    work();
    return {};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return loop_gone();
  queue_.push_back(std::move(work));
  if (!scheduled_) {
    scheduled_ = true;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_cb, this, nullptr);
  }
  return {};
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroying the closures outside the lock releases their reply channels.
}

int MainQueue::dispatch_cb(void* data) {
  return static_cast<MainQueue*>(data)->run_queued() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool MainQueue::run_queued() {
  std::vector<std::function<void()>> work;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      std::size_t n = std::min(queue_.size(), MAX_WORK_PER_TURN);
      work.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        work.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      more = !queue_.empty();
    }
    // The source stays for the rest of the queue; otherwise the next post
    // adds a new one.
    scheduled_ = more;
    if (!more) source_ = 0;
  }
  for (auto& item : work) item();
  return more;
}

}  // namespace quenmar::shell
