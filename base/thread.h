// The base class of every long-lived thread the system starts itself. A
// subclass supplies Run; the owner starts, names, binds and joins it.
//
//   class Worker : public zelvar::Thread {
//    public:
//     void Run() override {
//       while (!IsInterrupted()) DoSomeWork();
//     }
//   };
//   Worker worker;
//   worker.Start();
//   worker.SetName("Asr.Worker");
//   ...
//   worker.Interrupt();   // or Join() once Run ends by itself
//
// Stopping is cooperative: Interrupt raises a flag that Run polls and waits
// for Run to return. The object must outlive its thread: the destructor
// neither stops nor joins it.
#ifndef BASE_THREAD_H_
#define BASE_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace zelvar {

class Thread {
 public:
  // Called with a null argument after Run returns (not after an interrupt).
  using ExitHandle = void (*)(void*);

  // The thread is created joinable or detached; it does not exist before
  // Start.
  explicit Thread(bool joinable = true);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread's body.
  virtual void Run() = 0;

  // Creates and starts the thread with the stack size of the flag
  // `default_thread_stacksize`. Once per object, or again after Join. A
  // thread the platform cannot create (no memory for its stack, too many
  // threads) ends the process with a FATAL line.
  void Start();

  // Start for callers that can refuse what they were asked to build: when
  // the platform cannot create the thread, false with the platform's reason
  // in `error`, and the object stays not started (tid() 0).
  bool TryStart(std::string* error);

  // Waits for a started joinable thread to end.
  void Join();

  // Asks a started thread to stop (IsInterrupted turns true) and, when it
  // is joinable, joins it: it returns once Run has returned. Does nothing on
  // a thread that is not started.
  void Interrupt();

  // True from Interrupt until the next Start; Run polls it.
  bool IsInterrupted() const { return interrupted_.load(); }

  // Names the started thread (at most 15 characters; a longer name is
  // refused with an ERROR and the old name stays).
  void SetName(const std::string& name);

  // The nice value the thread gives itself when it starts; set before Start.
  void SetNiceValue(int nice);

  // Restricts the started thread to the processors `cpu_ids`. Unlike
  // BindCpuId it does not consult the flag `bind_cpu`.
  void BindCpu(const std::vector<int>& cpu_ids);

  // Applies a scheduling policy ("SCHED_OTHER", "SCHED_FIFO", "SCHED_RR",
  // "SCHED_BATCH", "SCHED_IDLE"; any other name means SCHED_OTHER) and
  // priority to the started thread. A refusal by the platform is logged.
  void SetSchedulerPolicy(const std::string& policy, int priority);

  // One exit handle per thread; UnRegisterExitHandle clears it whatever
  // function it is given.
  void RegisterExitHandle(ExitHandle handle);
  void UnRegisterExitHandle(ExitHandle handle);

  // The platform handle of the started thread; 0 before the first Start.
  pthread_t tid() const { return tid_; }

 private:
  // The entry function given to the platform; `arg` is the Thread.
  static void* RunThread(void* arg);

  pthread_t tid_ = 0;
  bool started_ = false;
  bool joinable_;
  int nice_ = 0;
  ExitHandle exit_handle_ = nullptr;
  std::atomic<bool> interrupted_{false};
};

}  // namespace zelvar

#endif  // BASE_THREAD_H_
