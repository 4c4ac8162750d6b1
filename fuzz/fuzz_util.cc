/*
 * Feeds bytes to readers through a stream buffer or an in-memory file, and turns a reader's
 * refusal into a return value. In fuzzing builds, Refused and the wrapped exit share
 * refusal_point, which is set just before the read starts.
 */
#include "fuzz/fuzz_util.h"

#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/log_lite.h"

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
namespace {
// Where an exit during Refused's read returns to; null outside one.
jmp_buf* refusal_point = nullptr;
}  // namespace

// The linker's wrap option sends calls of exit to __wrap_exit and binds __real_exit to the C
// library's own function.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (refusal_point != nullptr) longjmp(*refusal_point, 1);
  __real_exit(status);
}
#endif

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
  // write may take fewer bytes than asked, so the loop continues from where it stopped; size 0
  // leaves an empty file.
  while (done < size) {
    const ssize_t n = write(fd_, data + done, size - done);
    if (n <= 0) {
      std::perror("write to memory file");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  // The path resolves only while fd_ stays open.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void QuietLog() { LogMessage::min_log_level = 3; }

bool Refused(const std::function<void()>& read) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  jmp_buf point;
  // setjmp returns 0 when first called and 1 when __wrap_exit jumps back here.
  if (setjmp(point) != 0) {
    refusal_point = nullptr;
    return true;
  }
  refusal_point = &point;
#endif
  bool refused = false;
  try {
    read();
  } catch (const std::exception&) {
    refused = true;
  }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  refusal_point = nullptr;
#endif
  return refused;
}

}  // namespace fuzz
}  // namespace zelvar
