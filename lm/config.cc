/*
 * Gives the bytes of a whole file as one contiguous block, mapped or copied. The constructor works
 * in a fixed order: settle the method, open, check type and size, then map or read. data_ ends up
 * pointing into the map or into buffer_, and map_ alone tells the destructor whether there is
 * something to unmap.
 */
#include "lm/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/flags_lite.h"

DECLARE_int32(kenlm_load_method);

namespace lm {

LoadMethod ResolveLoadMethod(int32_t flag_value, LoadMethod configured) {
  if (flag_value == -1) return configured;
  if (flag_value >= LAZY && flag_value <= PARALLEL_READ) {
    return static_cast<LoadMethod>(flag_value);
  }
  return LAZY;
}

namespace {

// Closes the descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

[[noreturn]] void ThrowErrno(const std::string& path, const char* step) {
  throw LoadException(path + ": cannot " + step + ": " + std::strerror(errno));
}

// Reads exactly `size` bytes, in pieces, into *out.
void ReadAll(int fd, const std::string& path, uint64_t size, std::string* out) {
  out->resize(size);
  uint64_t done = 0;
  while (done < size) {
    // One request is capped at 16 MiB, so a 40 MiB file takes at least three: 16, 16 and 8. read
    // may return less than asked, so done advances by got, not by piece.
    const uint64_t piece = std::min<uint64_t>(size - done, 1 << 24);
    ssize_t got = read(fd, &(*out)[done], piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(path, "read");
    }
    if (got == 0) {
      throw LoadException(path + ": file ended after " + std::to_string(done) +
                          " of " + std::to_string(size) + " bytes");
    }
    done += static_cast<uint64_t>(got);
  }
}

}  // namespace

FileBytes::FileBytes(const std::string& path, LoadMethod configured)
    : method_(ResolveLoadMethod(FLAGS_kenlm_load_method, configured)) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(path, "open");
  // Covers the throws below as well as both returns; a map stays valid after its descriptor is
  // closed.
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) ThrowErrno(path, "stat");
  if (!S_ISREG(st.st_mode)) throw LoadException(path + ": not a regular file");
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ == 0) throw LoadException(path + ": empty file");

  if (method_ == LAZY || method_ == POPULATE_OR_LAZY ||
      method_ == POPULATE_OR_READ) {
    const int flags = MAP_PRIVATE | (method_ == LAZY ? 0 : MAP_POPULATE);
    void* map = mmap(nullptr, size_, PROT_READ, flags, fd, 0);
    if (map != MAP_FAILED) {
      map_ = map;
      data_ = static_cast<const char*>(map);
      return;
    }
    if (method_ != POPULATE_OR_READ) ThrowErrno(path, "map");
    // Recorded before reading so that method() reports the fallback.
    method_ = READ;
  }
  ReadAll(fd, path, size_, &buffer_);
  data_ = buffer_.data();
}

FileBytes::~FileBytes() {
  if (map_ != nullptr) munmap(map_, size_);
}

}  // namespace lm
