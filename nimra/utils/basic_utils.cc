/*
 * Implements the helpers as independent functions without shared state; AlignedMalloc is the one
 * that can end in the engine check.
 */
#include "nimra/utils/basic_utils.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace utils {

void MemCopy(void* dst, const void* src, size_t n) {
  // memcpy requires valid pointers even for a size of zero, hence the guard.
  if (n > 0) memcpy(dst, src, n);
}

bool StartsWith(const std::string& s, const std::string& prefix,
                bool case_sensitive) {
  if (prefix.size() > s.size()) return false;
  if (case_sensitive) return s.compare(0, prefix.size(), prefix) == 0;
  return strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

void Split(const std::string& s, char sep, std::vector<std::string>* out) {
  out->clear();
  size_t start = 0;
  // For "a::b" the pieces start at 0, 2 and 3; the second is empty and is skipped.
  for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep, start)) {
    if (p > start) out->push_back(s.substr(start, p - start));
    start = p + 1;
  }
  if (start < s.size()) out->push_back(s.substr(start));
}

void* AlignedMalloc(size_t bytes) {
  void* memory = nullptr;
  NIMRA_CHECK(posix_memalign(&memory, 64, bytes) == 0);
  return memory;
}

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
