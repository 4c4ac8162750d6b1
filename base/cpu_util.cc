/*
 * Binds threads to processors and answers processor queries through Linux and glibc calls.
 * SetSharedCores writes the core list and turns binding on under one lock; GetSharedCores and
 * BindCpuId copy the flag they need under that lock and work on the copy, so parsing, logging and
 * the affinity call run without it. A list of ids becomes the mask that the platform takes in
 * FillCpuMask.
 */
#include "base/cpu_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/mutex.h"
#include "base/string_util.h"

DECLARE_bool(bind_cpu);
DECLARE_string(shared_cores);

namespace zelvar {
namespace {

// `bind_cpu` and `shared_cores` are the two flags written after start-up
// (by SetSharedCores), possibly while other threads bind; reads and writes
// here go through this lock.
Mutex* CoreFlagsLock() {
  // Never deleted, so a thread still binding while the process exits finds a live lock.
  static Mutex* lock = new Mutex;
  return lock;
}

}  // namespace

namespace internal {

int FillCpuMask(const std::vector<int>& cpu_ids, cpu_set_t* mask) {
  CPU_ZERO(mask);
  for (int id : cpu_ids) {
    // Drops what the mask cannot hold: {1, 1, 3, 2000} sets processors 1 and 3 and counts 2.
    if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, mask);
  }
  return CPU_COUNT(mask);
}

std::string ErrorText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, not always in `buffer`.
  return strerror_r(error_number, buffer, sizeof(buffer));
}

}  // namespace internal

bool BindCpuId(const std::vector<int>& cpu_ids, pthread_t thread) {
  bool enabled;
  {
    MutexLock lock(CoreFlagsLock());
    enabled = FLAGS_bind_cpu;
  }
  if (!enabled) {
    LOG("WARNING") << "CPU core binding not enabled";
    return false;
  }
  if (cpu_ids.empty()) {
    LOG("WARNING") << "CPU core binding: Empty core Id list";
    return false;
  }
  cpu_set_t mask;
  const int count = internal::FillCpuMask(cpu_ids, &mask);
  LOG("INFO") << "Binding " << count << " cores for thread: "
              << static_cast<uint64_t>(thread);
  // If no id fitted, the mask is empty; the kernel refuses it and the result is false.
  const bool bound =
      pthread_setaffinity_np(thread, sizeof(mask), &mask) == 0;
  LOG("INFO") << "Result binding CPU cores: " << std::boolalpha << bound;
  return bound;
}

int GetCpuNumber() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

void SetSharedCores(const std::string& cores) {
  MutexLock lock(CoreFlagsLock());
  FLAGS_shared_cores = cores;
  FLAGS_bind_cpu = true;
}

std::vector<int> GetSharedCores() {
  std::string text;
  {
    MutexLock lock(CoreFlagsLock());
    text = FLAGS_shared_cores;
  }
  std::vector<std::string> pieces;
  SplitString(text, ',', &pieces);
  std::vector<int> ids;
  ids.reserve(pieces.size());
  for (const std::string& piece : pieces) ids.push_back(StringToInt(piece));
  return ids;
}

int GetCpuCoreId() {
  const int cpu = sched_getcpu();
  if (cpu < 0) {
    // Saved before logging, which may itself change errno.
    const int error_number = errno;
    LOG("WARNING") << "Failed getting running core Id: "
                   << internal::ErrorText(error_number);
    return -1;
  }
  return cpu;
}

void PrintCpuLoad() {}

}  // namespace zelvar
