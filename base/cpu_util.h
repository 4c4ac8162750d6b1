// Processor binding and queries. `BindCpuId` restricts a thread to a list of
// processor ids, but only when the flag `bind_cpu` is on; `SetSharedCores`
// stores a comma-separated id list in the flag `shared_cores` (and turns
// binding on) for `GetSharedCores` to hand out.
//
//   if (zelvar::BindCpuId(zelvar::GetSharedCores(), pthread_self())) ...
#ifndef BASE_CPU_UTIL_H_
#define BASE_CPU_UTIL_H_

#include <pthread.h>
#include <sched.h>

#include <string>
#include <vector>

namespace zelvar {

// Binds `thread` to the processors `cpu_ids` (ids outside 0-1023 are left
// out, repeated ids count once). False, with a WARNING, when the flag
// `bind_cpu` is off or the list is empty; otherwise true when the platform
// accepted the affinity.
bool BindCpuId(const std::vector<int>& cpu_ids, pthread_t thread);

// The number of processors online.
int GetCpuNumber();

// Stores `cores` (ids separated by commas) in the flag `shared_cores` and
// turns the flag `bind_cpu` on.
void SetSharedCores(const std::string& cores);

// The ids listed in the flag `shared_cores`; empty pieces are skipped and a
// piece without leading digits counts as 0.
std::vector<int> GetSharedCores();

// The processor the calling thread runs on; -1 (with a WARNING) when the
// platform cannot tell.
int GetCpuCoreId();

// Stands where a processor load report would go; reports nothing.
void PrintCpuLoad();

namespace internal {

// Fills `mask` with the ids of `cpu_ids` that fit in it (0-1023) and returns
// the number of distinct processors set.
int FillCpuMask(const std::vector<int>& cpu_ids, cpu_set_t* mask);

// The platform's description of an error number.
std::string ErrorText(int error_number);

}  // namespace internal
}  // namespace zelvar

#endif  // BASE_CPU_UTIL_H_
