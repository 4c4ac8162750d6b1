/*
 * Exercises the queue first on one thread, for order and for what an empty queue does to the
 * output, and then across threads, where a Pop has to wait for a Push or a Swap. Results written
 * by a consumer thread are read only after it is joined, so they need no lock of their own. Where
 * the scheduler decides which thread gets which item, the checks use a form that does not depend
 * on it.
 */
#include "base/concurrent_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelvar {
namespace {

// Gives other threads time to reach their blocking call. Tests pass whatever
// the scheduling; the pause only makes the blocking path the likely one.
void LetOthersBlock() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ConcurrentQueueTest, TryPopOnEmptyLeavesOutputUnchanged) {
  ConcurrentQueue<std::string> queue;
  std::string out = "untouched";
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ConcurrentQueueTest, TryPopTakesOldestFirst) {
  ConcurrentQueue<std::pair<std::string, std::string>> queue;
  queue.Push({"utt1", "a.wav"});
  queue.Push({"utt2", "b.wav"});
  EXPECT_EQ(queue.Size(), 2u);
  std::pair<std::string, std::string> out;
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out.first, "utt1");
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(out.second, "b.wav");
  EXPECT_FALSE(queue.TryPop(out));
  // The failed TryPop left the second item in place, so its key can still be read here.
  EXPECT_EQ(out.first, "utt2");
}

TEST(ConcurrentQueueTest, PopWaitsForAnotherThreadsPush) {
  ConcurrentQueue<std::string> queue;
  std::string got;
  std::thread consumer([&] { queue.Pop(got); });
  LetOthersBlock();
  queue.Push("hello");
  consumer.join();
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(queue.Empty());
}

TEST(ConcurrentQueueTest, TwoBlockedPopsEachGetOneElement) {
  ConcurrentQueue<int> queue;
  int got[2] = {0, 0};
  std::thread a([&] { queue.Pop(got[0]); });
  std::thread b([&] { queue.Pop(got[1]); });
  LetOthersBlock();
  queue.Push(1);
  queue.Push(2);
  a.join();
  b.join();
  // Either thread may get the 1, so the two results are sorted before they are compared.
  std::vector<int> both = {got[0], got[1]};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<int>{1, 2}));
}

TEST(ConcurrentQueueTest, KeepsEachProducersOrderAcrossThreads) {
  ConcurrentQueue<std::pair<int, int>> queue;  // (producer, sequence)
  constexpr int kProducers = 3;
  constexpr int kItems = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) queue.Push({p, i});
    });
  }
  // The sequence number expected next from each producer. Items of different producers may
  // interleave freely, but those of one producer must arrive as 0, 1, 2, ...
  std::vector<int> next(kProducers, 0);
  std::thread consumer([&] {
    // Pops exactly the 6000 items that are pushed in total; one more would wait forever.
    for (int n = 0; n < kProducers * kItems; ++n) {
      std::pair<int, int> item;
      queue.Pop(item);
      ASSERT_EQ(item.second, next[item.first]) << "producer " << item.first;
      ++next[item.first];
    }
  });
  // The producers finish whatever the consumer does, since the queue has no bound and Push never
  // waits for room.
  for (std::thread& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
  EXPECT_TRUE(queue.Empty());
}

TEST(ConcurrentQueueTest, SwapExchangesWholeContent) {
  ConcurrentQueue<int> queue;
  queue.Push(9);
  std::queue<int> mine;
  mine.push(1);
  mine.push(2);
  mine.push(3);
  queue.Swap(&mine);
  EXPECT_EQ(queue.Size(), 3u);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine.front(), 9);
  for (int expected : {1, 2, 3}) {
    int out = 0;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, expected);
  }
}

TEST(ConcurrentQueueTest, SwapBringingElementsInWakesWaitingPops) {
  ConcurrentQueue<int> queue;
  int got[2] = {0, 0};
  std::thread a([&] { queue.Pop(got[0]); });
  std::thread b([&] { queue.Pop(got[1]); });
  LetOthersBlock();
  std::queue<int> incoming;
  incoming.push(5);
  incoming.push(6);
  // One exchange brings in two items for two waiting threads, so both must be woken; a wake-up for
  // just one could leave the other waiting and its join would hang.
  queue.Swap(&incoming);
  a.join();
  b.join();
  // 5 + 6, whichever thread took which.
  EXPECT_EQ(got[0] + got[1], 11);
  EXPECT_TRUE(incoming.empty());
}

}  // namespace
}  // namespace zelvar
