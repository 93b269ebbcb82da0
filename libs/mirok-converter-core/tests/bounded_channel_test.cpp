/*
 * Exercises a bounded channel through its two ends, which can be copied and are released with
 * reset(). Values are moved in by sends and out by receives, and the status tells a full or empty
 * channel (Timeout) from one whose other side is gone (Disconnected). The single-threaded cases
 * fix capacity, ownership after a failed send and what closing does to queued messages. The last
 * case runs several producers and consumers at once and checks that every value arrives exactly
 * once.
 */
#include "common/bounded_channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirok::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannelTest, HoldsAtMostItsCapacity) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), ChannelStatus::Ok);
  EXPECT_EQ(tx.try_send(b), ChannelStatus::Ok);
  EXPECT_EQ(tx.try_send(c), ChannelStatus::Timeout);
  EXPECT_EQ(tx.send_for(c, 1ms), ChannelStatus::Timeout);
  std::optional<int> got;
  EXPECT_EQ(rx.try_receive(got), ChannelStatus::Ok);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(tx.try_send(c), ChannelStatus::Ok);
  EXPECT_EQ(rx.receive_for(got, 1ms), ChannelStatus::Ok);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(rx.receive_for(got, 1ms), ChannelStatus::Ok);
  EXPECT_EQ(got, 3);
  // A receive that times out also clears `got`, which still held 3 from the call before.
  EXPECT_EQ(rx.receive_for(got, 1ms), ChannelStatus::Timeout);
  EXPECT_FALSE(got.has_value());
}

// Sends take the caller's variable by reference and move from it only on Ok. With a move-only
// type, a value lost in a failed send could not be recovered.
TEST(BoundedChannelTest, AFailedSendLeavesTheValueWithTheCaller) {
  auto [tx, rx] = make_bounded_channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  ASSERT_EQ(tx.try_send(first), ChannelStatus::Ok);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(tx.try_send(second), ChannelStatus::Timeout);
  ASSERT_NE(second, nullptr);
  rx.reset();
  EXPECT_EQ(tx.send_for(second, 1ms), ChannelStatus::Disconnected);
  EXPECT_NE(second, nullptr);
}

TEST(BoundedChannelTest, LastSenderGoneClosesAfterTheQueuedMessages) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  // A copy counts as a sender of its own, so resetting `tx` alone does not close the channel.
  ChannelSender<int> other = tx;
  int v = 7;
  ASSERT_EQ(tx.try_send(v), ChannelStatus::Ok);
  tx.reset();
  std::optional<int> got;
  EXPECT_EQ(rx.receive_for(got, 1ms), ChannelStatus::Ok);
  EXPECT_EQ(rx.receive_for(got, 1ms), ChannelStatus::Timeout);  // `other` still sends
  // A receiver waiting when the last sender goes is woken at once, not after its timeout.
  std::thread closer([s = std::move(other)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.reset();
  });
  // The hour makes a missed wake-up show as a hang; the closer's 5 ms pause gives this thread time
  // to start waiting.
  EXPECT_EQ(rx.receive_for(got, 1h), ChannelStatus::Disconnected);
  closer.join();
}

struct Message {
  std::shared_ptr<std::atomic<int>> alive;
  ChannelSender<Message> back;  // a message that uses its own channel when destroyed
  explicit Message(std::shared_ptr<std::atomic<int>> a, ChannelSender<Message> s)
      : alive(std::move(a)), back(std::move(s)) {
    ++*alive;
  }
  Message(Message&& other) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  ~Message() {
    // Moving leaves `alive` null in the source, so emptied shells do not count down and each
    // message is counted once however often it moves.
    if (alive && back.valid()) {
      back.reset();  // takes the channel's lock: must not run under it
      --*alive;
    }
  }
};

TEST(BoundedChannelTest, LastReceiverGoneDropsQueuedMessagesAtOnce) {
  auto [tx, rx] = make_bounded_channel<Message>(3);
  auto alive = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    Message m(alive, tx);
    ASSERT_EQ(tx.try_send(m), ChannelStatus::Ok);
  }
  EXPECT_EQ(alive->load(), 3);
  // Destroying the three queued messages resets their `back` senders, so the channel must do it
  // after releasing its lock or this call would deadlock.
  rx.reset();
  EXPECT_EQ(alive->load(), 0);
  Message late(alive, tx);
  EXPECT_EQ(tx.try_send(late), ChannelStatus::Disconnected);
}

TEST(BoundedChannelTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  auto [tx, rx] = make_bounded_channel<int>(3);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, s = tx]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        // Makes the value unique and traceable: 12003 is message 2003 of producer 2. On a timeout
        // the loop can retry because `v` is still intact.
        int v = p * kPerProducer + i;
        while (s.send_for(v, 50ms) == ChannelStatus::Timeout) {
        }
      }
    });
  }
  // Without this the channel would keep a sender after the producers finish, and the consumers
  // would never see Disconnected.
  tx.reset();
  std::vector<std::vector<int>> seen(2);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([c, &seen, r = rx]() mutable {
      std::optional<int> got;
      for (;;) {
        ChannelStatus st = r.receive_for(got, 50ms);
        if (st == ChannelStatus::Disconnected) return;
        if (st == ChannelStatus::Ok) seen[c].push_back(*got);
      }
    });
  }
  // Must follow the loop above: both consumers already hold their copies, so the producers keep a
  // receiver.
  rx.reset();
  for (auto& t : threads) t.join();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (const auto& list : seen) {
    all.insert(all.end(), list.begin(), list.end());
    std::vector<int> last_here(kProducers, -1);
    for (int v : list) {
      // Each producer's messages keep their order within one consumer.
      EXPECT_GT(v % kPerProducer, last_here[v / kPerProducer]);
      last_here[v / kPerProducer] = v % kPerProducer;
    }
  }
  std::sort(all.begin(), all.end());
  // Comparing the sorted values with 0 to 19999 exposes a duplicate as well as a loss.
  std::vector<int> expected(kProducers * kPerProducer);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace mirok::core
