/*
 * Tests binding against the real scheduler as well as the flag handling and the mask arithmetic
 * around it. The binding tests read the processors the process may use, bind a short-lived worker
 * thread, and compare the affinity the kernel then reports with the request. Log lines are checked
 * by capturing stderr around the call. The flags are global to the program, so the fixture puts
 * them back after each test, and the tests do not depend on their order.
 */
#include "base/cpu_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/flags_lite.h"

DECLARE_bool(bind_cpu);
DECLARE_string(shared_cores);

namespace zelvar {
namespace {

// Restores the two binding flags after each test.
class CpuUtilTest : public testing::Test {
 protected:
  void TearDown() override {
    // SetSharedCores leaves binding on, which would break the test that expects a refusal.
    FLAGS_bind_cpu = false;
    FLAGS_shared_cores = "";
  }
};

std::vector<int> AllowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Process id 0 stands for the calling thread, so this must run on a thread that has not been
  // bound.
  EXPECT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  std::vector<int> ids;
  for (int id = 0; id < CPU_SETSIZE; ++id) {
    if (CPU_ISSET(id, &mask)) ids.push_back(id);
  }
  return ids;
}

std::vector<int> ThreadCpus(pthread_t thread) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(pthread_getaffinity_np(thread, sizeof(mask), &mask), 0);
  std::vector<int> ids;
  for (int id = 0; id < CPU_SETSIZE; ++id) {
    if (CPU_ISSET(id, &mask)) ids.push_back(id);
  }
  return ids;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CpuUtilTest, BindCpuIdIsRefusedWhileTheFlagIsOff) {
  // The empty list is among the cases because the flag is looked at first: it too must be refused
  // for the flag, not for being empty.
  for (const std::vector<int>& ids :
       {std::vector<int>{}, std::vector<int>{0}, std::vector<int>{0, 1}}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BindCpuId(ids, pthread_self()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(log, "CPU core binding not enabled")) << log;
    // The search is case-sensitive, so the refusal's own "binding not enabled" does not match;
    // only the line logged before an actual attempt would.
    EXPECT_FALSE(Contains(log, "Binding ")) << log;
  }
}

TEST_F(CpuUtilTest, SetSharedCoresStoresTheListAndEnablesBinding) {
  SetSharedCores("0,2,,5");
  EXPECT_TRUE(FLAGS_bind_cpu);
  EXPECT_EQ(FLAGS_shared_cores, "0,2,,5");
  EXPECT_EQ(GetSharedCores(), (std::vector<int>{0, 2, 5}));
}

TEST_F(CpuUtilTest, GetSharedCoresParsesTheFlagText) {
  const struct {
    const char* text;
    std::vector<int> ids;
  } cases[] = {
      {"", {}},
      {",,", {}},
      {"3", {3}},
      {"0,2,,5", {0, 2, 5}},
      {"7,x,12abc", {7, 0, 12}},
  };
  for (const auto& c : cases) {
    FLAGS_shared_cores = c.text;
    EXPECT_EQ(GetSharedCores(), c.ids) << "flag text \"" << c.text << "\"";
  }
}

TEST_F(CpuUtilTest, BindCpuIdWithEmptyListIsRefused) {
  FLAGS_bind_cpu = true;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(BindCpuId({}, pthread_self()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "CPU core binding: Empty core Id list")) << log;
}

TEST_F(CpuUtilTest, BindCpuIdBindsTheGivenThread) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  // Taken from the allowed set, since a fixed id might be closed to this process and the bind
  // would then fail.
  const int target = allowed.back();
  FLAGS_bind_cpu = true;
  bool bound = false;
  std::vector<int> seen;
  // Neither a processor id nor the -1 of a failed query, so a worker that never set it would be
  // noticed.
  int running_on = -2;
  std::string log;
  pthread_t handle = 0;
  // A thread of its own, so that the test program's threads stay unbound.
  std::thread worker([&] {
    handle = pthread_self();
    testing::internal::CaptureStderr();
    // The repeated id counts once, and 5000 and -1 do not fit in the mask, so one processor
    // remains and the log says "Binding 1 cores".
    bound = BindCpuId({target, target, 5000, -1}, pthread_self());
    log = testing::internal::GetCapturedStderr();
    seen = ThreadCpus(pthread_self());
    running_on = GetCpuCoreId();
  });
  worker.join();
  EXPECT_TRUE(bound);
  EXPECT_EQ(seen, std::vector<int>{target});
  // The kernel moves a thread off processors that its new mask excludes, so the worker already
  // runs on the target when it asks.
  EXPECT_EQ(running_on, target);
  EXPECT_TRUE(Contains(log, "Binding 1 cores for thread: " +
                                std::to_string(static_cast<uint64_t>(handle))))
      << log;
  EXPECT_TRUE(Contains(log, "Result binding CPU cores: true")) << log;
}

TEST_F(CpuUtilTest, BindCpuIdOutsideTheAllowedSetFails) {
  const std::vector<int> allowed = AllowedCpus();
  // A processor id past every configured processor: the kernel refuses it
  // whatever affinity mask or cpuset the test runs under (an online
  // processor outside a mere affinity mask could be bound to).
  const int outside = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  // The id has to fit in the mask. Otherwise it would be left out, and the call would fail for an
  // empty mask instead of for an unknown processor.
  ASSERT_LT(outside, CPU_SETSIZE);
  ASSERT_EQ(std::count(allowed.begin(), allowed.end(), outside), 0);
  FLAGS_bind_cpu = true;
  // Starts as the opposite of the expected result, so the false below must come from the call.
  bool bound = true;
  std::vector<int> before;
  std::vector<int> after;
  std::string log;
  std::thread worker([&] {
    before = ThreadCpus(pthread_self());
    testing::internal::CaptureStderr();
    bound = BindCpuId({outside}, pthread_self());
    log = testing::internal::GetCapturedStderr();
    after = ThreadCpus(pthread_self());
  });
  worker.join();
  EXPECT_FALSE(bound);
  // A refused request leaves the thread's earlier affinity in force.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(Contains(log, "Result binding CPU cores: false")) << log;
}

TEST_F(CpuUtilTest, CpuQueriesAnswer) {
  EXPECT_EQ(GetCpuNumber(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(GetCpuNumber(), 1);
  const int core = GetCpuCoreId();
  EXPECT_GE(core, 0);
  EXPECT_LT(core, CPU_SETSIZE);
  PrintCpuLoad();
}

TEST_F(CpuUtilTest, CpuMaskKeepsDistinctIdsInRange) {
  const struct {
    std::vector<int> ids;
    int count;
  } cases[] = {
      {{}, 0},
      {{1, 1, 3, 2000}, 2},
      {{-1, 1024, 1023}, 1},
      {{0, 1, 2, 3}, 4},
  };
  // Covers both edges of the range: of -1, 1024 and 1023 only 1023 fits, giving 1, while 1, 1, 3
  // and 2000 give 2.
  for (const auto& c : cases) {
    cpu_set_t mask;
    EXPECT_EQ(internal::FillCpuMask(c.ids, &mask), c.count);
  }
}

}  // namespace
}  // namespace zelvar
