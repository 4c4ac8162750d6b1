#include "server/framework/process_instance.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/at_exit.h"

namespace zelvar {
namespace {

std::atomic<int> made{0};
std::atomic<int> deleted{0};

// Slow to make, so that racing first callers meet while it is being made.
struct Slow {
  Slow() {
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Slow() { ++deleted; }
};

TEST(ProcessInstanceTest, RacingFirstCallersShareOneInstance) {
  made = 0;
  deleted = 0;
  {
    base::AtExitManager exit_manager;
    std::atomic<bool> go{false};
    std::vector<Slow*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        seen[i] = ProcessInstance<Slow>::Get();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(made, 1);
    for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ProcessInstance<Slow>::Get(), seen[0]);
    EXPECT_EQ(deleted, 0);
  }
  // The at-exit manager deleted it; the next use makes a new one.
  EXPECT_EQ(deleted, 1);
  {
    base::AtExitManager exit_manager;
    ProcessInstance<Slow>::Get();
    EXPECT_EQ(made, 2);
  }
  EXPECT_EQ(deleted, 2);
}

}  // namespace
}  // namespace zelvar
