// For tests that check a reader allocates no more than its input warrants:
// caps the address space of the calling process a little above what it
// maps already. Call it in the child of a death test (EXPECT_EXIT), so that
// the cap ends with that process; an allocation beyond it then throws
// std::bad_alloc instead of succeeding.
#ifndef BASE_ADDRESS_SPACE_FOR_TEST_H_
#define BASE_ADDRESS_SPACE_FOR_TEST_H_

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace zelvar {

// Limits the address space to the current mapping plus `headroom` bytes.
// False when the current mapping cannot be read or the limit not set.
inline bool CapAddressSpaceAbove(size_t headroom) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return false;
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max =
      pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace zelvar

#endif  // BASE_ADDRESS_SPACE_FOR_TEST_H_
