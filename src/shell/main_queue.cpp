/*
 * Moves closures from other threads onto the default GLib main context. post() queues them under
 * mu_ and schedules one idle callback, which drains the batch in run_queued(). After close(),
 * later posts fail.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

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
  static_cast<MainQueue*>(data)->run_queued();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_queued() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scheduled_ = false;
    // The callback's G_SOURCE_REMOVE ends this source, so its id is cleared to keep the destructor
    // from removing it again.
    source_ = 0;
    if (closed_) return;
    work.swap(queue_);
  }
  // Runs unlocked, so an item that calls closed() or post() does not deadlock.
  for (auto& item : work) item();
}

}  // namespace quenmar::shell
