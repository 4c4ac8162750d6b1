/*
 * Exercises Thread on Linux through three small subclasses, checking each outcome against the
 * kernel's view, the stderr log or the exit code of a child process. Tests of a running thread's
 * settings park it: Start, WaitReady for its ids, change a setting, read it back from the kernel,
 * then Release and Join, since Join would block on a thread that was not released. Misuse and
 * creation failures end the process, so they run inside EXPECT_EXIT, whose child also keeps flag
 * changes and address-space caps out of the other tests. Results that a body writes into locals
 * are read only after Join or Interrupt has waited for it.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/address_space_for_test.h"
#include "base/flags_lite.h"

DECLARE_int32(default_thread_stacksize);

namespace zelvar {
namespace {

using testing::ExitedWithCode;

// A thread whose body is a function; the body gets the thread so that it
// can poll IsInterrupted.
class FunctionThread : public Thread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread*)> body)
      : body_(std::move(body)) {}
  void Run() override {
    // Counted before the body is called, so a run still in progress is already included.
    runs_++;
    body_(this);
  }
  int runs() const { return runs_.load(); }

 private:
  // Kept after each call rather than consumed, so a restarted thread runs the same body again.
  std::function<void(FunctionThread*)> body_;
  std::atomic<int> runs_{0};
};

// A thread that reports its kernel id and handle, then waits until released.
class ParkedThread : public Thread {
 public:
  // Both promises can be satisfied only once, so an object is good for one completed Run; a
  // TryStart that creates no thread uses up neither.
  void Run() override {
    ready_.set_value({gettid(), pthread_self()});
    release_.get_future().wait();
  }
  // Blocks until Run has published its ids. The future gives up its value on get, so call this at
  // most once per object.
  std::pair<pid_t, pthread_t> WaitReady() { return ready_future_.get(); }
  // May come before Run reaches its wait: the promise remembers the value and the wait then
  // returns at once. A second call would throw.
  void Release() { release_.set_value(); }

 private:
  std::promise<std::pair<pid_t, pthread_t>> ready_;
  // Must stay declared after ready_, because members are initialised in declaration order and this
  // one takes its future from that promise.
  std::future<std::pair<pid_t, pthread_t>> ready_future_ = ready_.get_future();
  std::promise<void> release_;
};

// Decimal form of a handle, as the log lines checked below print it.
std::string Handle(pthread_t handle) {
  return std::to_string(static_cast<uint64_t>(handle));
}

bool Mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The kernel ends the comm entry with a newline, which getline drops. If the entry cannot be
// opened the result is empty.
std::string KernelName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Ids come out in ascending order without duplicates, so two results can be compared directly with
// ==.
std::vector<int> AllowedCpus(pthread_t thread) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(pthread_getaffinity_np(thread, sizeof(mask), &mask), 0);
  std::vector<int> ids;
  for (int id = 0; id < CPU_SETSIZE; ++id) {
    if (CPU_ISSET(id, &mask)) ids.push_back(id);
  }
  return ids;
}

TEST(ThreadTest, RunsOnceLogsItsNiceValueAndRestartsAfterJoin) {
  pthread_t inside = 0;
  FunctionThread thread([&](FunctionThread*) { inside = pthread_self(); });
  testing::internal::CaptureStderr();
  thread.Start();
  thread.Join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thread.runs(), 1);
  EXPECT_EQ(inside, thread.tid());
  EXPECT_TRUE(Mentions(log, "Setpriority for thread " + Handle(inside) +
                                " to 0"))
      << log;
  thread.Start();
  thread.Join();
  EXPECT_EQ(thread.runs(), 2);
}

TEST(ThreadTest, StartingTwiceWithoutJoinFails) {
  EXPECT_EXIT(
      {
        ParkedThread thread;
        thread.Start();
        thread.Start();
      },
      ExitedWithCode(1), "Check failed");
}

// A stack of 1 GB past an address space capped 64 MB above what the
// process maps: the platform cannot create the thread.
void LeaveNoRoomForAStack() {
  // 1 << 30 is 1073741824, which still fits the int32 flag, and is 16 times the 64 MB of room left
  // below.
  FLAGS_default_thread_stacksize = 1 << 30;
  // Status 3 is used nowhere else here, so a cap that could not be set is not mistaken for either
  // expected outcome.
  if (!CapAddressSpaceAbove(size_t{64} << 20)) _exit(3);
}

TEST(ThreadTest, AThreadThePlatformCannotCreate) {
  if (!kAddressSpaceCapUsable) GTEST_SKIP() << kNoAddressSpaceCap;
  // TryStart reports it and leaves the thread not started; it can be tried
  // again once there is room.
  EXPECT_EXIT(
      {
        LeaveNoRoomForAStack();
        ParkedThread thread;
        std::string error;
        if (thread.TryStart(&error) || error.empty() || thread.tid() != 0) {
          // The child's status tells which step failed: 1 for a first TryStart that succeeded,
          // gave no message or left a handle behind, 2 for a failed retry with a 1 MB stack, 3 for
          // the cap itself.
          _exit(1);
        }
        FLAGS_default_thread_stacksize = 1 << 20;
        if (!thread.TryStart(&error)) _exit(2);
        thread.Release();
        thread.Join();
        _exit(0);
      },
      ExitedWithCode(0), "");
  // Start ends the process.
  EXPECT_EXIT(
      {
        LeaveNoRoomForAStack();
        ParkedThread thread;
        thread.Start();
      },
      ExitedWithCode(1), "Thread create failed: ");
}

TEST(ThreadTest, MisuseOfAThreadThatIsNotStartedFails) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one misuses a
    // temporary that was never started.
    void (*body)();
  };
  const Case cases[] = {
      {"join", [] { ParkedThread().Join(); }},
      {"set name", [] { ParkedThread().SetName("x"); }},
      {"bind", [] { ParkedThread().BindCpu({0}); }},
      {"policy", [] { ParkedThread().SetSchedulerPolicy("SCHED_OTHER", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.body(), ExitedWithCode(1), "Check failed");
  }
}

// Global because the exit handle is a plain function and can carry no state of its own; each phase
// of the test resets the count first.
std::atomic<int> g_exit_calls{0};
std::atomic<bool> g_exit_argument_was_null{false};

void CountExit(void* argument) {
  g_exit_argument_was_null = argument == nullptr;
  ++g_exit_calls;
}

TEST(ThreadTest, ExitHandleRunsOnceAfterRunButNotAfterInterrupt) {
  g_exit_calls = 0;
  FunctionThread finishes([](FunctionThread*) {});
  finishes.RegisterExitHandle(&CountExit);
  finishes.Start();
  finishes.Join();
  EXPECT_EQ(g_exit_calls, 1);
  EXPECT_TRUE(g_exit_argument_was_null);

  g_exit_calls = 0;
  FunctionThread polls([](FunctionThread* self) {
    while (!self->IsInterrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  polls.RegisterExitHandle(&CountExit);
  polls.Start();
  // The poll loop ends only through this call, and the count is read after it has waited for the
  // thread, so a handle run on this path would be seen.
  polls.Interrupt();
  EXPECT_EQ(g_exit_calls, 0);

  g_exit_calls = 0;
  // The handle registered on this object above survives its first run; without this call the
  // restart would count one more exit.
  finishes.UnRegisterExitHandle(nullptr);
  finishes.Start();
  finishes.Join();
  EXPECT_EQ(g_exit_calls, 0);
}

TEST(ThreadTest, InterruptStopsAPollingThreadAndReturnsAfterRun) {
  std::atomic<bool> run_returned{false};
  FunctionThread thread([&](FunctionThread* self) {
    while (!self->IsInterrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last action of the body, so finding it true right after Interrupt shows that Interrupt
    // waited for Run to finish.
    run_returned = true;
  });
  thread.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(thread.IsInterrupted());
  thread.Interrupt();
  EXPECT_TRUE(run_returned);
  EXPECT_TRUE(thread.IsInterrupted());
  // Interrupt joined the thread: it can start again, with the flag cleared.
  run_returned = false;
  // No Join comes between Interrupt and this Start; a thread still counted as started would fail
  // the check that a double Start hits.
  thread.Start();
  EXPECT_FALSE(thread.IsInterrupted());
  thread.Interrupt();
  EXPECT_TRUE(run_returned);
  EXPECT_EQ(thread.runs(), 2);
}

TEST(ThreadTest, InterruptOfAThreadNeverStartedDoesNothing) {
  FunctionThread thread([](FunctionThread*) {});
  testing::internal::CaptureStderr();
  thread.Interrupt();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(thread.IsInterrupted());
  EXPECT_EQ(thread.runs(), 0);
}

// A detached thread that reports when it runs and when its Run ends.
class DetachedThread : public Thread {
 public:
  explicit DetachedThread(std::shared_future<void> released)
      : Thread(/*joinable=*/false), released_(std::move(released)) {}
  void Run() override {
    ran_.set_value();
    // Holds Run open until the test releases it, so Interrupt is certain to meet a thread that is
    // still running.
    released_.wait();
    done_.set_value();
  }
  // A promise hands out its future only once, so this and done() can each be called once per
  // object.
  std::future<void> ran() { return ran_.get_future(); }
  std::future<void> done() { return done_.get_future(); }

 private:
  std::shared_future<void> released_;
  std::promise<void> ran_;
  std::promise<void> done_;
};

TEST(ThreadTest, DetachedThreadRunsAndInterruptDoesNotWaitForIt) {
  std::promise<void> release;
  // A detached thread's object must outlive the thread, which nobody can
  // wait for: it is left alive on purpose, reachable from a static so that
  // a leak checker does not report it at exit.
  static auto* const kept = new std::vector<DetachedThread*>;
  DetachedThread* thread = new DetachedThread(release.get_future().share());
  kept->push_back(thread);
  std::future<void> ran = thread->ran();
  std::future<void> done = thread->done();
  thread->Start();
  ran.wait();
  // If this waited for Run the test would hang, since the release that Run waits for comes only
  // afterwards.
  thread->Interrupt();  // returns at once
  EXPECT_TRUE(thread->IsInterrupted());
  release.set_value();
  done.wait();
}

TEST(ThreadTest, NamesAreVisibleToTheSystemUpTo15Characters) {
  ParkedThread thread;
  thread.Start();
  // The kernel id is needed to find the thread's name under /proc, and only the running thread can
  // report it.
  const auto ids = thread.WaitReady();
  thread.SetName("Asr.ModelImpl");
  EXPECT_EQ(KernelName(ids.first), "Asr.ModelImpl");
  thread.SetName("exactly15chars.");
  EXPECT_EQ(KernelName(ids.first), "exactly15chars.");

  testing::internal::CaptureStderr();
  // Linux holds 16 bytes for a thread name including the terminating zero, so 15 characters fit
  // and these 16 are refused, leaving the previous name in place.
  thread.SetName("sixteen_chars_16");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Mentions(log, "Thread " + Handle(ids.second) +
                                " setname failed: "))
      << log;
  EXPECT_EQ(KernelName(ids.first), "exactly15chars.");
  thread.Release();
  thread.Join();
}

TEST(ThreadTest, NiceValueAppliesToTheNewThreadOnly) {
  // On Linux the nice value belongs to a thread, and an id of 0 means the calling one; the same
  // call therefore reads the main thread here and the new thread inside the body.
  const int main_nice = getpriority(PRIO_PROCESS, 0);
  // Outside the nice range of -20 to 19, so a body that never ran cannot pass for one that saw a
  // real value.
  int seen = -100;
  FunctionThread thread(
      [&](FunctionThread*) { seen = getpriority(PRIO_PROCESS, 0); });
  testing::internal::CaptureStderr();
  thread.SetNiceValue(5);
  thread.Start();
  thread.Join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), main_nice);
  EXPECT_TRUE(Mentions(log, "nice = 5")) << log;
  EXPECT_TRUE(Mentions(log, " to 5")) << log;
}

TEST(ThreadTest, RefusedNiceValueIsLoggedAndTheThreadStillRuns) {
  // Lowering the nice value needs a privilege; a privileged test run sees it
  // applied instead. Either way the thread runs.
  FunctionThread thread([](FunctionThread*) {});
  testing::internal::CaptureStderr();
  thread.SetNiceValue(-5);
  thread.Start();
  thread.Join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thread.runs(), 1);
  const bool applied = Mentions(log, " to -5");
  const bool refused = Mentions(log, " failed: ");
  // Exactly one of the two must be logged: neither (false, false) and both (true, true) fail
  // alike.
  EXPECT_NE(applied, refused) << log;
}

TEST(ThreadTest, StackSizeComesFromTheFlag) {
  // The flag is shared by the whole process, so it is put back for the tests that run after this
  // one.
  const int32_t saved = FLAGS_default_thread_stacksize;
  FLAGS_default_thread_stacksize = 4 << 20;
  size_t stack_size = 0;
  FunctionThread thread([&](FunctionThread*) {
    pthread_attr_t attr;
    // A failure here returns from the lambda only; stack_size then stays 0 and the lower bound
    // below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  });
  thread.Start();
  thread.Join();
  FLAGS_default_thread_stacksize = saved;
  // The accepted range is 4194304 up to but not including 5242880 bytes, which leaves the platform
  // less than 1 MB to add to the requested size.
  EXPECT_GE(stack_size, 4u << 20);
  EXPECT_LT(stack_size, 5u << 20);
}

TEST(ThreadTest, BindCpuLogsDistinctIdsAndAppliesTheMask) {
  const std::vector<int> allowed = AllowedCpus(pthread_self());
  ParkedThread thread;
  thread.Start();
  const auto ids = thread.WaitReady();
  testing::internal::CaptureStderr();
  // The repeated 1 counts once and 2000 lies past CPU_SETSIZE (1024 in glibc), so ids 1 and 3
  // remain and the logged count is 2.
  thread.BindCpu({1, 1, 3, 2000});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Mentions(log, "set cpu count: 2 for thread:" + Handle(ids.second)))
      << log;
  // The kernel narrows a requested mask to the processors the thread may use: with only 0 and 1
  // available, asking for 1 and 3 would give just 1. The exact mask is therefore compared only
  // when both are allowed.
  const bool both_allowed =
      std::count(allowed.begin(), allowed.end(), 1) == 1 &&
      std::count(allowed.begin(), allowed.end(), 3) == 1;
  if (both_allowed) {
    EXPECT_EQ(AllowedCpus(ids.second), (std::vector<int>{1, 3}));
  }
  // Whatever the machine, a single allowed processor can be bound to.
  thread.BindCpu({allowed.front()});
  // With braces this is a list holding one id, not a vector of that many zeros.
  EXPECT_EQ(AllowedCpus(ids.second), std::vector<int>{allowed.front()});

  testing::internal::CaptureStderr();
  // An empty list is a request to leave the binding alone, and nothing is logged for it.
  thread.BindCpu({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  thread.Release();
  thread.Join();
}

TEST(ThreadTest, BindCpuOutsideTheAllowedSetIsLoggedAndTheThreadRuns) {
  const std::vector<int> allowed = AllowedCpus(pthread_self());
  // A processor id past every configured processor: the kernel refuses it
  // whatever affinity mask or cpuset the test runs under (an online
  // processor outside a mere affinity mask could be bound to).
  const int outside = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  // The id has to fit in the mask to reach the kernel; one past CPU_SETSIZE would be left out,
  // like the 2000 in the test above.
  ASSERT_LT(outside, CPU_SETSIZE);
  ASSERT_EQ(std::count(allowed.begin(), allowed.end(), outside), 0);
  ParkedThread thread;
  thread.Start();
  const auto ids = thread.WaitReady();
  testing::internal::CaptureStderr();
  thread.BindCpu({outside});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Mentions(log, "Failed to call pthread_setaffinity_np.")) << log;
  EXPECT_EQ(AllowedCpus(ids.second), allowed);
  thread.Release();
  thread.Join();
}

TEST(ThreadTest, SchedulerPolicyNamesMapToPolicyNumbers) {
  // Policies any process may switch to from the default one, each on a
  // fresh thread.
  const struct {
    const char* name;
    int policy;
  } cases[] = {
      {"SCHED_OTHER", 0}, {"SCHED_BATCH", 3}, {"SCHED_IDLE", 5},
      {"no such policy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new thread starts from the default policy, which the expected "old policy : 0" relies on;
    // reusing one would log the previous row's policy instead.
    ParkedThread thread;
    thread.Start();
    const auto ids = thread.WaitReady();
    testing::internal::CaptureStderr();
    thread.SetSchedulerPolicy(c.name, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Mentions(log, "old policy : 0, new policy : " +
                                  std::to_string(c.policy) +
                                  ", priority : 0"))
        << log;
    // No policy has this number, so a value that was never filled in cannot match.
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(ids.second, &policy, &param), 0);
    EXPECT_EQ(policy, c.policy);
    thread.Release();
    thread.Join();
  }
}

TEST(ThreadTest, RefusedSchedulerPolicyIsLogged) {
  // Real-time policies take priorities from 1: priority 0 is refused.
  ParkedThread thread;
  thread.Start();
  const auto ids = thread.WaitReady();
  testing::internal::CaptureStderr();
  // The kernel rejects this priority as invalid whatever the caller's privileges, so the outcome
  // is the same for a privileged run.
  thread.SetSchedulerPolicy("SCHED_FIFO", 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Mentions(log, "pthread_setschedparam failed. Error description: "))
      << log;
  int policy = -1;
  sched_param param{};
  ASSERT_EQ(pthread_getschedparam(ids.second, &policy, &param), 0);
  // The refused call must leave the thread under the policy it started with.
  EXPECT_EQ(policy, SCHED_OTHER);
  thread.Release();
  thread.Join();
}

}  // namespace
}  // namespace zelvar
