// A standard file buffer over a stream that is already open as a C FILE*
// (the handle of a shell pipe), so that a std::istream / std::ostream can
// read or write a pipe. The buffer never closes the handle: its owner does
// (pclose), after the buffer is gone.
#ifndef UTIL_KALDI_PIPEBUF_H_
#define UTIL_KALDI_PIPEBUF_H_

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <ios>
#include <string>

#include "util/kaldi-error.h"

namespace kaldi {

template <class CharType, class Traits = std::char_traits<CharType> >
class basic_pipebuf : public __gnu_cxx::stdio_filebuf<CharType, Traits> {
 public:
  // Attaches to `fptr` in `mode` (in or out, with binary if wanted) with an
  // 8192-byte buffer. If the handle cannot be taken, the buffer stays
  // unattached and every read or write through it fails.
  basic_pipebuf(FILE* fptr, std::ios_base::openmode mode)
      : __gnu_cxx::stdio_filebuf<CharType, Traits>(fptr, mode, kBufferSize),
        mode_(mode) {
    if (!this->is_open()) KALDI_WARN << "Error initializing pipebuf";
  }

  // Writes out what is still buffered; the handle stays open.
  ~basic_pipebuf() override { this->close(); }

  std::ios_base::openmode mode() const { return mode_; }

 private:
  static constexpr size_t kBufferSize = 8192;
  std::ios_base::openmode mode_;
};

}  // namespace kaldi

#endif  // UTIL_KALDI_PIPEBUF_H_
