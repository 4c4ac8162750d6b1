#include "fuzz/fuzz_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <utility>

#include "base/log_lite.h"

namespace zelvar {
namespace fuzz {

PipeBuf::PipeBuf(std::string data) : data_(std::move(data)) {
  setg(data_.data(), data_.data(), data_.data() + data_.size());
}

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd_, data + done, size - done);
    if (n <= 0) {
      std::perror("write to memory file");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void QuietLog() { LogMessage::min_log_level = 3; }

}  // namespace fuzz
}  // namespace zelvar
