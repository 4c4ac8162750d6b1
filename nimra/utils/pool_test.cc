/*
 * Checks how a pool lends elements: Pop hands out a shared pointer, and dropping its last copy
 * puts the element back at the end of the queue. Each test pushes its own integers, so a value or
 * an address tells which element came back. A Pop on a pool with nothing left waits, so a lost
 * element would hang a test rather than fail it.
 */
#include "nimra/utils/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {
namespace {

// Pop needs a pool that a shared_ptr already owns, hence make_shared here.
std::shared_ptr<Pool<int>> PoolOf(const std::vector<int>& values) {
  auto pool = std::make_shared<Pool<int>>();
  for (int v : values) pool->Push(std::make_shared<int>(v));
  return pool;
}

TEST(PoolTest, HandsOutOldestFirstAndTakesBackAtTheEnd) {
  auto pool = PoolOf({1, 2, 3});
  auto a = pool->Pop();
  auto b = pool->Pop();
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  a.reset();  // back behind 3
  b.reset();
  // The unnamed handle dies at the end of this statement, so 3 goes behind 1 and 2: the queue is
  // then 1, 2, 3.
  EXPECT_EQ(*pool->Pop(), 3);
  std::vector<int> order;
  auto x = pool->Pop();
  order.push_back(*x);
  auto y = pool->Pop();
  order.push_back(*y);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PoolTest, LastCopyOfAHandleReturnsItAndResetsOnce) {
  auto pool = PoolOf({7});
  int resets = 0;
  auto handle = pool->Pop([&resets](int* v) {
    ++resets;
    *v = 8;
  });
  auto copy = handle;
  handle.reset();
  EXPECT_EQ(resets, 0);
  copy.reset();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(*pool->Pop(), 8);  // back, as the reset left it
}

TEST(PoolTest, ThirdRequestWaitsForAReleaseAndGetsThatElement) {
  auto pool = PoolOf({1, 2});
  auto a = pool->Pop();
  auto b = pool->Pop();
  std::promise<void> about_to_pop;
  std::atomic<bool> returned{false};
  std::future<std::shared_ptr<int>> third = std::async(std::launch::async, [&] {
    about_to_pop.set_value();
    auto h = pool->Pop();
    returned = true;
    return h;
  });
  about_to_pop.get_future().wait();
  EXPECT_FALSE(returned);  // smoke check only: both elements are out
  // Kept as an address, since a second handle would stop the reset from releasing the element.
  int* released = b.get();
  b.reset();
  EXPECT_EQ(third.get().get(), released);
}

TEST(PoolTest, PoolNotOwnedBySharedPointerRefusesPop) {
  Pool<int> pool;
  pool.Push(std::make_shared<int>(1));
  EXPECT_THROW(pool.Pop(), std::bad_weak_ptr);
}

TEST(PoolTest, EmptyResetFunctionThrowsAtOnceAndKeepsTheElements) {
  auto pool = PoolOf({1});
  EXPECT_THROW(pool->Pop(std::function<void(int*)>()), std::bad_function_call);
  EXPECT_EQ(*pool->Pop(), 1);
}

TEST(PoolTest, HandleOutlivingTheOwnerReturnsIntoTheLivingPool) {
  auto pool = PoolOf({1});
  std::weak_ptr<Pool<int>> watch = pool;
  auto handle = pool->Pop();
  pool.reset();
  // The handle alone keeps the pool alive here.
  EXPECT_FALSE(watch.expired());
  handle.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
