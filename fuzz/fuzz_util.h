// Helpers for the fuzz harnesses of this directory: an input stream that
// cannot seek (as a pipe), a file in memory that readers taking a path can
// open, and quieting the log so that a run is not dominated by its output.
#ifndef FUZZ_FUZZ_UTIL_H_
#define FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>

namespace zelvar {
namespace fuzz {

// An input buffer over a copy of the bytes that cannot seek or tell its
// position, like a pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string data);

 private:
  std::string data_;
};

// An anonymous file in memory holding the bytes; Path() names it for
// readers that open a path themselves. Closed on destruction.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Drops every log line below FATAL, once per process.
void QuietLog();

// Runs `read`; true when the reader refused its input: it raised the
// toolkit error (any std::exception) or, in a fuzzing build, ended the
// process (a FATAL line, as the token readers do at a malformed token).
// There the fuzz programs are linked with exit() wrapped: an exit during
// `read` returns here instead, leaving the reader's frames unwound (their
// memory is lost, so fuzz with -detect_leaks=0 and -fork, which restarts
// a worker past its memory limit). Elsewhere the process ends as usual.
bool Refused(const std::function<void()>& read);

}  // namespace fuzz
}  // namespace zelvar

#endif  // FUZZ_FUZZ_UTIL_H_
