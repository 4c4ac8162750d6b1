// Holders tell a table how to write one object. BasicHolder writes a single
// basic value (the table of sentence confidences holds floats): the binary
// header and the value in binary mode, the value, a space and a newline in
// text mode.
#ifndef ENGINE_UTIL_KALDI_HOLDER_INL_H_
#define ENGINE_UTIL_KALDI_HOLDER_INL_H_

#include <cstring>
#include <exception>
#include <iostream>
#include <ostream>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {

template <class BasicType>
class BasicHolder {
 public:
  typedef BasicType T;

  // Writes one value; false when the stream failed. Exceptions from the
  // stream are reported and turned into false.
  static bool Write(std::ostream& os, bool binary, const T& t) {
    try {
      InitOutputStream(os, binary);
      WriteBasicType(os, binary, t);
      if (!binary) os << '\n';
      return !os.fail();
    } catch (const std::exception& e) {
      KALDI_WARN << "Exception caught writing Table object: " << e.what();
      // A toolkit error ("ERROR ...") has printed its line already.
      if (std::strncmp(e.what(), "ERROR ", 6) != 0) std::cerr << e.what();
      return false;
    }
  }
};

}  // namespace kaldi

#endif  // ENGINE_UTIL_KALDI_HOLDER_INL_H_
