/*
 * Checks that values sent through any copy of a Sender reach the single receiver in order, and
 * that waiting ends in one of three outcomes: a message, a timeout or a disconnect. A disconnect
 * is reported once no Sender is left and the queue is empty. The tests end a Sender by moving it
 * into a short-lived local, and must do so before expecting a disconnect, since one still held
 * keeps the channel open.
 */
#include "channel.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace quenmar;
using namespace std::chrono_literals;

TEST(Channel, TellsMessageTimeoutAndDisconnectedApart) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::Timeout);
  tx.send(7);
  auto got = rx.recv_for(10ms);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 7);
  {
    auto copy = tx;  // a copy keeps the channel open
    copy.send(8);
  }
  { auto drop = std::move(tx); }
  // The queued message still arrives before the channel reports disconnected.
  EXPECT_EQ(*rx.recv().value, 8);
  EXPECT_EQ(rx.recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto pair = channel<std::string>();
  Sender<std::string> tx = pair.first;
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(pair.second); }
  EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, DisconnectWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>();
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(s);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::Disconnected);
  // Four seconds lies below the five-second limit, so the disconnect itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  t.join();
}

TEST(Channel, KeepsOrderAcrossThreads) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < kEach; ++i) s.send({t, i});
    });
  { auto drop = std::move(tx); }
  // Holds the next number due from each thread. Threads may interleave freely, but each one's own
  // numbers must arrive unbroken.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (true) {
    auto r = rx.recv_for(5s);
    if (r.status != RecvStatus::Message) {
      EXPECT_EQ(r.status, RecvStatus::Disconnected);
      break;
    }
    auto [t, i] = *r.value;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Channel, OneShotReplyChannel) {
  auto [reply_tx, reply_rx] = channel<std::string>();
  std::thread worker([tx = reply_tx] { tx.send("ticket"); });
  { auto drop = std::move(reply_tx); }
  auto got = reply_rx.recv_for(5s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "ticket");
  worker.join();
  // The worker's copy went with its thread, so nobody can reply any more.
  EXPECT_EQ(reply_rx.recv_for(5s).status, RecvStatus::Disconnected);
}
