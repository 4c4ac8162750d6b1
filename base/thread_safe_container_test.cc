/*
 * Checks the bounded buffer's blocking, finishing, terminating and timing behaviour, mostly with
 * rows of floats. The blocking tests share one pattern: a second thread enters a push or pop that
 * cannot proceed, the main thread pauses, then changes the container's state and joins. Results
 * written by the second thread are plain variables, read only after that join. Output variables
 * are often preset to the opposite of the expected value, so that a call which forgets to write
 * them is noticed. A waiter that is never woken shows up as a join that hangs, not as a failed
 * expectation.
 */
#include "base/thread_safe_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

using Clock = std::chrono::steady_clock;
using Rows = ThreadSafeContainer<std::vector<float>>;

// Gives another thread time to reach its wait. If that thread is late, it finds the changed state
// on its first check and returns the same result, so a short pause weakens a test but does not
// fail it.
void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Measured on the steady clock, so adjusting the system time during a test does not distort the
// result.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(ThreadSafeContainerTest, PopsInPushOrder) {
  Rows rows;
  rows.SetMaxSize(4);
  EXPECT_EQ(rows.max_size(), 4u);
  for (float v : {1.f, 2.f, 3.f}) ASSERT_TRUE(rows.WaitAndPush({v, v}));
  EXPECT_EQ(rows.Size(), 3u);
  std::vector<float> out;
  for (float v : {1.f, 2.f, 3.f}) {
    ASSERT_TRUE(rows.TryPop(out));
    EXPECT_EQ(out, (std::vector<float>{v, v}));
  }
  EXPECT_TRUE(rows.Empty());
  EXPECT_FALSE(rows.TryPop(out));
}

// With capacity 2 the third push has to wait. Popping 1 leaves one free place and signals the
// producer, which then appends 3 behind 2.
TEST(ThreadSafeContainerTest, PushBlocksAtCapacityUntilAPop) {
  Rows rows;
  rows.SetMaxSize(2);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  ASSERT_TRUE(rows.WaitAndPush({2}));
  std::atomic<bool> third_done{false};
  std::thread producer([&] {
    EXPECT_TRUE(rows.WaitAndPush({3}));
    third_done = true;
  });
  Pause(100);
  EXPECT_FALSE(third_done);
  std::vector<float> out;
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{1}));
  // Joined before the flag is read and before the remaining pops, so 3 is known to be held by
  // then.
  producer.join();
  EXPECT_TRUE(third_done);
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{2}));
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{3}));
}

TEST(ThreadSafeContainerTest, PopWaitsForAPush) {
  Rows rows;
  rows.SetMaxSize(2);
  std::vector<float> out;
  std::thread consumer([&] { EXPECT_TRUE(rows.WaitAndPop(out)); });
  Pause(50);
  ASSERT_TRUE(rows.WaitAndPush({4, 5}));
  consumer.join();
  EXPECT_EQ(out, (std::vector<float>{4, 5}));
}

// The push of 3 is refused although two of the four places are free, because the finished state is
// tested before the size. The last pop returns before anything is assigned, so the caller still
// holds {2}.
TEST(ThreadSafeContainerTest, FinishedDrainsThenRefuses) {
  Rows rows;
  rows.SetMaxSize(4);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  ASSERT_TRUE(rows.WaitAndPush({2}));
  rows.SetFinished();
  EXPECT_FALSE(rows.WaitAndPush({3}));
  std::vector<float> out;
  EXPECT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{1}));
  EXPECT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{2}));
  EXPECT_FALSE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{2}));
}

// One container is kept empty and the other full, so that there is a consumer waiting on one
// condition and a producer waiting on the other. SetFinished has to signal both.
TEST(ThreadSafeContainerTest, FinishedReleasesWaitingConsumersAndProducers) {
  Rows empty;
  empty.SetMaxSize(1);
  Rows full;
  full.SetMaxSize(1);
  ASSERT_TRUE(full.WaitAndPush({1}));
  std::vector<float> out;
  std::thread consumer([&] { EXPECT_FALSE(empty.WaitAndPop(out)); });
  std::thread producer([&] { EXPECT_FALSE(full.WaitAndPush({2})); });
  Pause(50);
  empty.SetFinished();
  full.SetFinished();
  consumer.join();
  producer.join();
  // The refused push appended nothing; only the first element is held.
  EXPECT_EQ(full.Size(), 1u);
}

// Unlike SetFinished, termination refuses pops while two elements are still held. The preset 9
// shows that a refused pop leaves the caller's object alone.
TEST(ThreadSafeContainerTest, TerminateRefusesBothSidesAtOnce) {
  Rows rows;
  rows.SetMaxSize(4);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  ASSERT_TRUE(rows.WaitAndPush({2}));
  rows.Terminate();
  std::vector<float> out = {9};
  EXPECT_FALSE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{9}));
  EXPECT_FALSE(rows.WaitAndPush({3}));
  // Starts as true to prove that the call writes false: a refusal by termination is not a timeout,
  // and it comes without using the 10000 ms.
  bool timed_out = true;
  EXPECT_FALSE(rows.WaitAndPush({3}, 10000, &timed_out));
  EXPECT_FALSE(timed_out);
  // The owner can still take back what is held.
  EXPECT_EQ(rows.Size(), 2u);
  // TryPop looks at the size alone, so the terminated state does not stop it.
  EXPECT_TRUE(rows.TryPop(out));
  EXPECT_EQ(out, (std::vector<float>{1}));
}

// Two waiters block on each side, because waking a single one per condition would pass with one
// waiter but leave the second blocked and its join hanging.
TEST(ThreadSafeContainerTest, TerminateReleasesEveryWaiter) {
  Rows empty;
  empty.SetMaxSize(1);
  Rows full;
  full.SetMaxSize(1);
  ASSERT_TRUE(full.WaitAndPush({1}));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      std::vector<float> out;
      EXPECT_FALSE(empty.WaitAndPop(out));
    });
    waiters.emplace_back([&] { EXPECT_FALSE(full.WaitAndPush({2})); });
  }
  Pause(50);
  empty.Terminate();
  full.Terminate();
  for (std::thread& t : waiters) t.join();
}

TEST(ThreadSafeContainerTest, TimedPushTimesOutWhileFull) {
  Rows rows;
  rows.SetMaxSize(1);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  bool timed_out = false;
  // Taken before the call, so the measured time covers the whole 200 ms wait. The check below has
  // a little slack downwards and no upper limit, which keeps a busy machine from failing it.
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(rows.WaitAndPush({2}, 200, &timed_out));
  const double waited = MillisSince(start);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(waited, 190);
  EXPECT_EQ(rows.Size(), 1u);
}

// The wait could last 30000 ms, so finishing in under 10000 ms shows that Terminate woke the
// producer and the deadline did not.
TEST(ThreadSafeContainerTest, TimedPushWakesOnTerminate) {
  Rows rows;
  rows.SetMaxSize(1);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  bool timed_out = true;
  bool pushed = true;
  const Clock::time_point start = Clock::now();
  std::thread producer(
      [&] { pushed = rows.WaitAndPush({2}, 30000, &timed_out); });
  Pause(50);
  rows.Terminate();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(timed_out);
  EXPECT_LT(MillisSince(start), 10000);
}

// No time is measured here: had the producer waited out its 30000 ms, timed_out would be true.
TEST(ThreadSafeContainerTest, TimedPushWakesOnFinished) {
  Rows rows;
  rows.SetMaxSize(1);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  bool timed_out = true;
  bool pushed = true;
  std::thread producer(
      [&] { pushed = rows.WaitAndPush({2}, 30000, &timed_out); });
  Pause(50);
  rows.SetFinished();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(timed_out);
}

TEST(ThreadSafeContainerTest, TimedPushSucceedsWhenRoomAppears) {
  Rows rows;
  rows.SetMaxSize(1);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  bool timed_out = true;
  bool pushed = false;
  std::thread producer(
      [&] { pushed = rows.WaitAndPush({2}, 30000, &timed_out); });
  Pause(50);
  std::vector<float> out;
  ASSERT_TRUE(rows.WaitAndPop(out));
  // After this join the element 2 has been appended, so the pop that follows does not depend on
  // timing.
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(timed_out);
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{2}));
}

// Timeouts beyond the int milliseconds of one condition wait, and up to the
// largest value, still wait for room instead of overflowing into a timeout.
TEST(ThreadSafeContainerTest, TimedPushWithAVeryLongTimeoutWaitsForRoom) {
  // The first value exceeds the largest 32-bit int, 2147483647, so a single condition wait is cut
  // to that and the loop would wait again for the rest. The second is first reduced to the
  // container's own limit, before the deadline is computed.
  for (const int64_t timeout_ms :
       {int64_t{3000000000}, std::numeric_limits<int64_t>::max()}) {
    Rows rows;
    rows.SetMaxSize(1);
    ASSERT_TRUE(rows.WaitAndPush({1}));
    bool timed_out = true;
    bool pushed = false;
    std::thread producer(
        [&] { pushed = rows.WaitAndPush({2}, timeout_ms, &timed_out); });
    Pause(50);
    std::vector<float> out;
    ASSERT_TRUE(rows.WaitAndPop(out));
    producer.join();
    EXPECT_TRUE(pushed) << timeout_ms;
    EXPECT_FALSE(timed_out) << timeout_ms;
  }
}

// Room is checked before the deadline, so a timeout of 0 acts as a try: the first push succeeds
// and the second, finding the container full, returns false at once. The null pointer means the
// caller does not ask for the reason.
TEST(ThreadSafeContainerTest, TimedPushWithRoomNeverWaits) {
  Rows rows;
  rows.SetMaxSize(1);
  EXPECT_TRUE(rows.WaitAndPush({1}, 0, nullptr));
  EXPECT_FALSE(rows.WaitAndPush({2}, 0, nullptr));
  EXPECT_EQ(rows.Size(), 1u);
}

// Without SetMaxSize the capacity is 0, and a size of 0 is not below it, so even the first push
// waits until the input is finished.
TEST(ThreadSafeContainerTest, PushWithoutCapacityWaitsUntilFinished) {
  Rows rows;
  std::thread producer([&] { EXPECT_FALSE(rows.WaitAndPush({1})); });
  Pause(50);
  rows.SetFinished();
  producer.join();
  EXPECT_EQ(rows.Size(), 0u);
}

// The resize drops 1 and wakes the producer, whose element 2 goes into the emptied buffer. Finding
// 2 first and nothing after it proves both effects.
TEST(ThreadSafeContainerTest, SetMaxSizeEmptiesAndWakesProducers) {
  Rows rows;
  rows.SetMaxSize(1);
  ASSERT_TRUE(rows.WaitAndPush({1}));
  std::thread producer([&] { EXPECT_TRUE(rows.WaitAndPush({2})); });
  Pause(50);
  rows.SetMaxSize(3);
  producer.join();
  std::vector<float> out;
  ASSERT_TRUE(rows.TryPop(out));
  EXPECT_EQ(out, (std::vector<float>{2}));
  EXPECT_TRUE(rows.Empty());
}

TEST(ThreadSafeContainerTest, PopTakesTheElementsDimensionAndReusesStorage) {
  Rows rows;
  rows.SetMaxSize(2);
  ASSERT_TRUE(rows.WaitAndPush({1, 2, 3}));
  ASSERT_TRUE(rows.WaitAndPush({4, 5}));
  // Starts larger than either element, so assigning three and then two floats fits the existing
  // allocation and the data pointer stays the same.
  std::vector<float> out(8, -1);
  const float* storage = out.data();
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out, (std::vector<float>{4, 5}));
  EXPECT_EQ(out.data(), storage);
}

// Repeats the dimension and storage checks with a vector class that has its own resizing rules.
// Element 1 is never set and is expected as 0, since the toolkit's constructor zeroes the vector
// by default.
TEST(ThreadSafeContainerTest, HandsOutToolkitVectorsWithTheirDimension) {
  using Vec = kaldi::Vector<float>;
  ThreadSafeContainer<Vec, CircularBuffer<Vec>> rows;
  rows.SetMaxSize(2);
  Vec three(3);
  three(0) = 1;
  three(2) = 3;
  ASSERT_TRUE(rows.WaitAndPush(three));
  ASSERT_TRUE(rows.WaitAndPush(three));
  ASSERT_TRUE(rows.WaitAndPush(Vec(), 0, nullptr) == false);  // full
  Vec out(5);
  ASSERT_TRUE(rows.WaitAndPop(out));
  ASSERT_EQ(out.Dim(), 3);
  EXPECT_EQ(out(0), 1);
  EXPECT_EQ(out(1), 0);
  EXPECT_EQ(out(2), 3);
  // Same dimension again: the caller's storage is reused.
  const float* storage = out.Data();
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out.Data(), storage);
  EXPECT_EQ(out(2), 3);
  // An empty element leaves the destination empty.
  ASSERT_TRUE(rows.WaitAndPush(Vec()));
  ASSERT_TRUE(rows.WaitAndPop(out));
  EXPECT_EQ(out.Dim(), 0);
}

// Passes 9000 items (3 producers with 3000 each) through 8 places, so both sides may block
// repeatedly. The counts reveal lost or doubled items, and the sequence numbers reveal reordering.
TEST(ThreadSafeContainerTest, ManyProducersAndConsumersLoseNothing) {
  ThreadSafeContainer<std::pair<int, int>> queue;  // (producer, sequence)
  queue.SetMaxSize(8);
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kItems = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.WaitAndPush({p, i}));
    });
  }
  // Sized before the consumers start, so the outer vector never moves, and each consumer appends
  // to its own list without a lock.
  std::vector<std::vector<std::pair<int, int>>> taken(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&queue, &taken, c] {
      std::pair<int, int> item;
      while (queue.WaitAndPop(item)) taken[c].push_back(item);
    });
  }
  for (std::thread& t : producers) t.join();
  // Must follow the producers' join, as finishing earlier would refuse their remaining pushes. The
  // consumers then drain the rest and leave their loops on false.
  queue.SetFinished();
  for (std::thread& t : consumers) t.join();
  std::vector<int> count(kProducers, 0);
  for (const auto& list : taken) {
    // Each consumer sees every producer's items in increasing order.
    std::vector<int> last(kProducers, -1);
    // Each last entry starts at -1 so that sequence 0 passes. Gaps are normal, because other
    // consumers took the items between, but a repeated or smaller number fails.
    for (const auto& item : list) {
      EXPECT_GT(item.second, last[item.first]);
      last[item.first] = item.second;
      ++count[item.first];
    }
  }
  EXPECT_EQ(count, std::vector<int>(kProducers, kItems));
}

}  // namespace
}  // namespace zelvar
