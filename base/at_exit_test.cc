/*
 * Checks the order in which callbacks run, and how often, by letting them append a short text to
 * one shared string that is compared as a whole. The string outlives the managers, so it can be
 * read after a scope has ended; the tests that read it clear it first. Misuse runs in the child of
 * a death test, which must exit with code 1 and the expected message.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string g_trace;

void Append(void* text) { g_trace += static_cast<const char*>(text); }

TEST(AtExitManagerTest, CallbacksRunNewestFirstOnce) {
  g_trace.clear();
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("A"));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("B"));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("C"));
    EXPECT_EQ(g_trace, "");
  }
  EXPECT_EQ(g_trace, "CBA");
}

TEST(AtExitManagerTest, ProcessCallbacksNowRunsAndForgets) {
  g_trace.clear();
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("1"));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("2"));
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(g_trace, "21");
    // The first call emptied the stack, so this one finds nothing to run and the trace stays as it
    // is.
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(g_trace, "21");
    // Registered after the drain, so it alone is left for the destructor, and "21" becomes "213".
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("3"));
  }
  EXPECT_EQ(g_trace, "213");
}

TEST(AtExitManagerTest, ShadowingManagerRestoresThePreviousOne) {
  g_trace.clear();
  {
    AtExitManager outer;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("o1"));
    {
      AtExitManager inner(true);
      AtExitManager::RegisterCallback(&Append, const_cast<char*>("i1"));
      AtExitManager::RegisterCallback(&Append, const_cast<char*>("i2"));
    }
    // Only the inner manager's callbacks have run. "o1" still waits on the outer manager, which is
    // current again and takes "o2" next.
    EXPECT_EQ(g_trace, "i2i1");
    AtExitManager::RegisterCallback(&Append, const_cast<char*>("o2"));
  }
  EXPECT_EQ(g_trace, "i2i1o2o1");
}

TEST(AtExitManagerDeathTest, NoManager) {
  EXPECT_EXIT(AtExitManager::RegisterCallback(&Append, nullptr),
              ::testing::ExitedWithCode(1),
              "^F.*Tried to RegisterCallback without an AtExitManager");
  EXPECT_EXIT(AtExitManager::ProcessCallbacksNow(),
              ::testing::ExitedWithCode(1),
              "Tried to ProcessCallbacksNow without an AtExitManager");
}

TEST(AtExitManagerDeathTest, NoManagerAfterTheLastOneEnded) {
  { AtExitManager manager; }
  EXPECT_EXIT(AtExitManager::RegisterCallback(&Append, nullptr),
              ::testing::ExitedWithCode(1),
              "Tried to RegisterCallback without an AtExitManager");
}

void EndManagersOutOfOrder() {
  AtExitManager* first = new AtExitManager;
  AtExitManager* second = new AtExitManager;  // forgets `first`
  delete second;                              // no manager is current now
  // Ends the process in the destructor's first check, before any callback is looked at.
  delete first;
}

TEST(AtExitManagerDeathTest, EndingWithoutACurrentManager) {
  EXPECT_EXIT(EndManagersOutOfOrder(), ::testing::ExitedWithCode(1),
              "Tried to ~AtExitManager without an AtExitManager");
}

}  // namespace
}  // namespace base
