// How many bytes a stream still holds, for readers that check a size taken
// from a file against the file before they allocate by it.
#ifndef UTIL_STREAM_SIZE_H_
#define UTIL_STREAM_SIZE_H_

#include <cstdint>
#include <istream>

namespace kaldi {

// Bytes between the read position and the end of the stream, or -1 when
// the stream cannot tell (a pipe). Leaves the read position where it was.
inline int64_t RemainingBytes(std::istream& is) {
  const std::streampos here = is.tellg();
  if (here == std::streampos(-1)) return -1;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  if (!is || end == std::streampos(-1)) {
    is.clear();
    is.seekg(here);
    return -1;
  }
  is.seekg(here);
  return static_cast<int64_t>(end - here);
}

}  // namespace kaldi

#endif  // UTIL_STREAM_SIZE_H_
