// The matrix and vector readers of every element type, in binary and text,
// on seekable and pipe-like streams. The first byte chooses the reader:
// bits 0-2 the element type (float, double, int8, int16, int32, and uint8
// for matrices), bit 3 vector instead of matrix, bit 4 binary, bit 5 a
// pipe-like stream, bit 6 the token of the other width (which the floating
// types convert from). A binary input gets a well-formed token and size
// fields built from the next 8 bytes, since a malformed token or size field
// ends the process by design; the rest is the data. A read either succeeds
// with no more elements than the input has bytes or raises the toolkit
// error.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_util.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/io-funcs.h"

namespace {

struct Choice {
  bool vector;
  bool binary;
  bool pipe;
  bool other_width;
};

// The binary header: token, then the size fields as int32 basic types.
template <typename Real>
std::string BinaryHeader(const Choice& choice, const uint8_t* sizes) {
  char width = sizeof(Real) == 4 ? 'F' : 'D';
  if (choice.other_width) width = width == 'F' ? 'D' : 'F';
  std::ostringstream os;
  kaldi::WriteToken(os, true, std::string(1, width) + (choice.vector ? "V" : "M"));
  for (int field = 0; field < (choice.vector ? 1 : 2); ++field) {
    int32_t value;
    std::memcpy(&value, sizes + 4 * field, 4);
    kaldi::WriteBasicType(os, true, value);
  }
  return os.str();
}

template <typename Real>
void ReadOne(const Choice& choice, const uint8_t* data, size_t size) {
  std::string bytes;
  if (choice.binary) {
    uint8_t sizes[8] = {0};
    const size_t taken = size < 8 ? size : 8;
    std::memcpy(sizes, data, taken);
    bytes = BinaryHeader<Real>(choice, sizes);
    data += taken;
    size -= taken;
  }
  bytes.append(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<std::streambuf> pipe;
  std::istringstream seekable(bytes);
  std::istream* is = &seekable;
  std::istream piped(nullptr);
  if (choice.pipe) {
    pipe = std::make_unique<zelvar::fuzz::PipeBuf>(bytes);
    piped.rdbuf(pipe.get());
    is = &piped;
  }
  uint64_t elements = 0;
  try {
    if (choice.vector) {
      if constexpr (!std::is_same_v<Real, uint8_t>) {
        kaldi::Vector<Real> v;
        v.Read(*is, choice.binary);
        elements = static_cast<uint64_t>(v.Dim());
      }
    } else {
      kaldi::Matrix<Real> m;
      m.Read(*is, choice.binary);
      elements = static_cast<uint64_t>(m.NumRows()) * m.NumCols();
    }
  } catch (const std::runtime_error&) {
    return;
  }
  if (elements > bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const Choice choice{(selector & 8) != 0, (selector & 16) != 0,
                      (selector & 32) != 0, (selector & 64) != 0};
  ++data;
  --size;
  switch (selector & 7) {
    case 0: ReadOne<float>(choice, data, size); break;
    case 1: ReadOne<double>(choice, data, size); break;
    case 2: ReadOne<int8_t>(choice, data, size); break;
    case 3: ReadOne<int16_t>(choice, data, size); break;
    case 4: ReadOne<int32_t>(choice, data, size); break;
    case 5: ReadOne<uint8_t>(choice, data, size); break;
    default: break;
  }
  return 0;
}
