// For tests that check a reader allocates no more than its input warrants:
// caps the address space of the calling process. Call it in the child of a
// death test (EXPECT_EXIT), so that the cap ends with that process; an
// allocation beyond it then throws std::bad_alloc instead of succeeding.
//
// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow memory, so there no cap is set: the caps below do nothing
// and report success, and the tests still check what the reader says. A test
// whose only point is the failed allocation skips there
// (kAddressSpaceCapUsable).
#ifndef BASE_ADDRESS_SPACE_FOR_TEST_H_
#define BASE_ADDRESS_SPACE_FOR_TEST_H_

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVAR_UNDER_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVAR_UNDER_SHADOW_MEMORY 1
#endif
#endif

namespace zelvar {

// False in a sanitizer build that reserves shadow memory.
#ifdef ZELVAR_UNDER_SHADOW_MEMORY
constexpr bool kAddressSpaceCapUsable = false;
#else
constexpr bool kAddressSpaceCapUsable = true;
#endif

// The reason a test gives when it skips for want of a cap.
constexpr char kNoAddressSpaceCap[] =
    "the sanitizer's shadow memory leaves no address space to cap";

// Limits the address space to `bytes`. False when the limit cannot be set.
inline bool CapAddressSpaceAt(size_t bytes) {
  if (!kAddressSpaceCapUsable) return true;
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = bytes;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Limits the address space to the current mapping plus `headroom` bytes.
// False when the current mapping cannot be read or the limit not set.
inline bool CapAddressSpaceAbove(size_t headroom) {
  if (!kAddressSpaceCapUsable) return true;
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return false;
  return CapAddressSpaceAt(pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) +
                           headroom);
}

}  // namespace zelvar

#endif  // BASE_ADDRESS_SPACE_FOR_TEST_H_
