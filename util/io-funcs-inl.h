// Templates of util/io-funcs.h: integers of every width and integer vectors.
// Included from util/io-funcs.h only.
#ifndef UTIL_IO_FUNCS_INL_H_
#define UTIL_IO_FUNCS_INL_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/log_lite.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace io_internal {

// The size byte of an integer type: its width, negated for unsigned types.
template <class T>
constexpr signed char IntegerSizeByte() {
  // The sign tells signed from unsigned at the same width: int32_t gives 4, while uint32_t gives
  // -4, stored as the byte 0xFC.
  return std::is_signed<T>::value ? static_cast<signed char>(sizeof(T))
                                  : static_cast<signed char>(-sizeof(T));
}

// Elements read per step of a binary integer vector, so that a count that
// is larger than the stream fails on the short read instead of allocating.
constexpr size_t kVectorReadChunk = size_t{1} << 20;

}  // namespace io_internal

// Serves the integer types; bool, float and double have their own specializations. The value is
// copied straight from memory, so the byte order in the stream is that of the writing machine.
template <class T>
void WriteBasicType(std::ostream& os, bool binary, T t) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    os.put(static_cast<char>(io_internal::IntegerSizeByte<T>()));
    os.write(reinterpret_cast<const char*>(&t), sizeof(t));
  } else {
    // Unary plus prints 8-bit integers as numbers, not characters.
    os << +t << " ";
  }
  // One check at the end is enough, because a failed stream stays failed through the writes after
  // it.
  if (os.fail()) throw std::runtime_error("Write failure in WriteBasicType.");
}

// Binary input must match both width and signedness, since nothing is converted. Failures of
// either mode, other than a wrong or absent size byte, set the stream's fail state and meet in the
// check at the end.
template <class T>
void ReadBasicType(std::istream& is, bool binary, T* t) {
  static_assert(std::is_integral<T>::value, "integer types only");
  CHECK(t != nullptr);
  if (binary) {
    // The result is 0 to 255, or -1 at the end, so a stored byte 0xFF is not mistaken for the end.
    // The cast below turns 0xFC, read as 252, back into -4.
    const int c = is.get();
    if (c == -1) KALDI_ERR << "ReadBasicType: encountered end of stream.";
    const signed char got = static_cast<signed char>(c);
    const signed char expected = io_internal::IntegerSizeByte<T>();
    if (got != expected) {
      KALDI_ERR << "ReadBasicType: did not get expected integer type, "
                << static_cast<int>(got) << " vs. "
                << static_cast<int>(expected)
                << ".  You can change this code to successfully"
                << " read it later, if needed.";
    }
    is.read(reinterpret_cast<char*>(t), sizeof(*t));
  } else if (sizeof(T) == 1) {
    // The stream would read an 8-bit integer as one character; read a wider
    // number and check its range.
    using Wide = typename std::conditional<std::is_signed<T>::value, int16_t,
                                           uint16_t>::type;
    Wide w;
    is >> w;
    if (!is.fail() && (w < std::numeric_limits<T>::min() ||
                       w > std::numeric_limits<T>::max())) {
      // An out-of-range number takes the same error path as unreadable text: "300" for a uint8_t
      // fails here, and *t keeps its value.
      is.setstate(std::ios::failbit);
    }
    if (!is.fail()) *t = static_cast<T>(w);
  } else {
    is >> *t;
  }
  if (is.fail()) {
    KALDI_ERR << "Read failure in ReadBasicType, file position is "
              << is.tellg() << ", next char is " << is.peek();
  }
}

template <class T>
void WriteIntegerVector(std::ostream& os, bool binary,
                        const std::vector<T>& v) {
  static_assert(std::is_integral<T>::value, "integer types only");
  if (binary) {
    // The count is stored as a signed 32-bit number, so a longer vector could not be described.
    CHECK(v.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        << " WriteIntegerVector: too many elements (" << v.size() << ")";
    // Unlike the size byte of a single integer this one is never negated, so vectors of int32_t
    // and uint32_t both start with 4.
    os.put(static_cast<char>(sizeof(T)));
    const int32_t n = static_cast<int32_t>(v.size());
    os.write(reinterpret_cast<const char*>(&n), sizeof(n));
    if (n != 0) {
      os.write(reinterpret_cast<const char*>(v.data()), sizeof(T) * v.size());
    }
  } else {
    os << "[ ";
    for (const T& x : v) os << +x << " ";
    os << "]\n";
  }
  if (os.fail()) {
    throw std::runtime_error("Write failure in WriteIntegerVector.");
  }
}

// The two modes differ on failure. Text is collected in a temporary, so *v stays as it was, while
// binary elements are read directly into *v, which may be left partly filled.
template <class T>
void ReadIntegerVector(std::istream& is, bool binary, std::vector<T>* v) {
  static_assert(std::is_integral<T>::value, "integer types only");
  CHECK(v != nullptr);
  bool ok = true;
  if (binary) {
    // Only peeks, so that the error reports the position of the size byte itself. The -1 of an
    // ended stream matches no size and fails here too.
    const int c = is.peek();
    if (c != static_cast<int>(sizeof(T))) {
      KALDI_ERR << "ReadIntegerVector: expected to see type of size "
                << sizeof(T) << ", saw instead " << c
                << ", at file position " << is.tellg();
    }
    is.get();
    int32_t n = 0;
    is.read(reinterpret_cast<char*>(&n), sizeof(n));
    // A negative count must be caught before the conversion to size_t, which would make it huge.
    if (is.fail() || n < 0) {
      ok = false;
    } else {
      // Grow in bounded steps: a false count fails on the short read.
      v->clear();
      const size_t total = static_cast<size_t>(n);
      size_t done = 0;
      while (ok && done < total) {
        // For 2500000 elements the steps are 1048576, 1048576 and 402848, so memory grows only
        // after the previous step was really read.
        const size_t step =
            std::min(io_internal::kVectorReadChunk, total - done);
        v->resize(done + step);
        is.read(reinterpret_cast<char*>(v->data() + done), step * sizeof(T));
        ok = !is.fail();
        done += step;
      }
    }
  } else {
    is >> std::ws;
    const int c = is.peek();
    if (c != '[') {
      KALDI_ERR << "ReadIntegerVector: expected to see [, saw " << c
                << ", at file position " << is.tellg();
    }
    is.get();
    is >> std::ws;
    std::vector<T> tmp;
    // At the end of input the peek gives -1, which is not ']'. The loop is then entered once more
    // and ends on the failed read.
    while (ok && is.peek() != ']') {
      T next;
      if (sizeof(T) == 1) {
        int wide;
        is >> wide;
        if (!is.fail() && (wide < std::numeric_limits<T>::min() ||
                           wide > std::numeric_limits<T>::max())) {
          is.setstate(std::ios::failbit);
        }
        next = static_cast<T>(wide);
      } else {
        is >> next;
      }
      if (is.fail()) {
        ok = false;
      } else {
        tmp.push_back(next);
        is >> std::ws;
      }
    }
    if (ok) {
      // Takes the ']' only; the newline that the writer adds stays in the stream.
      is.get();
      v->swap(tmp);
    }
  }
  if (!ok || is.fail()) {
    KALDI_ERR << "ReadIntegerVector: read failure at file position "
              << is.tellg();
  }
}

}  // namespace kaldi

#endif  // UTIL_IO_FUNCS_INL_H_
