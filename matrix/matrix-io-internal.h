// Helpers shared by the matrix and vector file formats: the token of each
// element type, the text form of one element, and bounded binary reads.
// Included only by matrix/kaldi-matrix-io.cc and matrix/kaldi-vector-io.cc.
#ifndef MATRIX_MATRIX_IO_INTERNAL_H_
#define MATRIX_MATRIX_IO_INTERNAL_H_

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "util/kaldi-error.h"
#include "util/stream-size.h"

namespace kaldi {
namespace matrix_io_internal {

// The token names the element width only: 4-byte elements (float, int32_t)
// carry 'F', every other width 'D'.
template <typename Real>
constexpr char WidthLetter() {
  return sizeof(Real) == 4 ? 'F' : 'D';
}

// The letter with which the binary form of the other floating type starts,
// or 0 for the integer types, which have no conversion on reading.
template <typename Real>
constexpr char ConversionLetter() {
  if (std::is_same_v<Real, float>) return 'D';
  if (std::is_same_v<Real, double>) return 'F';
  return 0;
}

// Writes one element of the text form: floating-point values through the
// stream's floating-point insertion (float widened to double), integers as
// decimal numbers (8-bit ones never as characters).
template <typename Real>
void WriteTextElement(std::ostream& os, Real v) {
  if constexpr (std::is_floating_point_v<Real>) {
    os << static_cast<double>(v);
  } else {
    os << static_cast<int64_t>(v);
  }
}

// What ReadTextElement found.
enum class TextElement {
  kNumber,     // a number, stored
  kInfinity,   // "inf"/"infinity" in any case, optionally after '-'
  kNaN,        // "nan" in any case, optionally after '-'
  kBadNumber,  // a '-' or a digit that did not start a valid number
  kBadWord,    // a word that is neither a number nor inf/nan; in *word
};

// Reads one element of a text matrix or vector at the next character, which
// is not white space. A number starts with a digit or '-'; integers are
// decimal with a range check for the element type. "inf", "infinity" and
// "nan" (any case, also after '-') give infinity or NaN of that sign for the
// floating types and 0 for the integer types.
template <typename Real>
TextElement ReadTextElement(std::istream& is, Real* value, std::string* word) {
  int c = is.peek();
  bool negative = false;
  if (c == '-') {
    is.get();
    negative = true;
    c = is.peek();
  }
  if (negative || std::isdigit(c)) {
    if (std::isdigit(c) || (c == '.' && std::is_floating_point_v<Real>)) {
      if constexpr (std::is_floating_point_v<Real>) {
        Real magnitude;
        if (!(is >> magnitude)) return TextElement::kBadNumber;
        *value = negative ? -magnitude : magnitude;
      } else {
        uint64_t magnitude;
        if (!(is >> magnitude)) return TextElement::kBadNumber;
        const uint64_t limit =
            negative ? uint64_t{0} - static_cast<uint64_t>(
                                         std::numeric_limits<Real>::min())
                     : static_cast<uint64_t>(std::numeric_limits<Real>::max());
        if (magnitude > limit) return TextElement::kBadNumber;
        *value = negative ? static_cast<Real>(-static_cast<int64_t>(magnitude))
                          : static_cast<Real>(magnitude);
      }
      return TextElement::kNumber;
    }
    if (!std::isalpha(c)) return TextElement::kBadNumber;
  }
  is >> *word;
  std::string lower = *word;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  const bool inf = lower == "inf" || lower == "infinity";
  const bool nan = lower == "nan";
  if (!inf && !nan) {
    if (negative) return TextElement::kBadNumber;
    return TextElement::kBadWord;
  }
  if constexpr (std::is_floating_point_v<Real>) {
    const Real special = inf ? std::numeric_limits<Real>::infinity()
                             : std::numeric_limits<Real>::quiet_NaN();
    *value = negative ? -special : special;
  } else {
    *value = 0;
  }
  return inf ? TextElement::kInfinity : TextElement::kNaN;
}

// Raises the toolkit error "Failed to read <what> from stream.  " + detail +
// the stream positions, reported at file:line; `what` is "matrix" or
// "vector".
[[noreturn]] inline void RaiseReadError(std::istream& is, int32_t start,
                                        const char* what,
                                        const std::string& detail,
                                        const char* file, int32_t line) {
  const int64_t now = static_cast<int64_t>(is.tellg());
  KaldiErrorMessage("Read", file, line).stream()
      << "Failed to read " << what << " from stream.  " << detail
      << " File position at start is " << start << ", currently " << now;
  std::abort();  // not reached: the message throws
}

// After the closing ']' of a text matrix or vector: consumes one line end
// ("\n", or "\r" and the character after it) and warns "After end of <what>
// data, read error." when the stream has then failed. Peeks once only: a
// second peek at the end of the stream would fail it.
inline void ConsumeLineEnd(std::istream& is, const char* what,
                           const char* file, int32_t line) {
  const int after = is.peek();
  if (after == '\r') {
    is.get();
    is.get();
  } else if (after == '\n') {
    is.get();
  }
  if (is.fail()) {
    KaldiWarnMessage("Read", file, line).stream()
        << "After end of " << what << " data, read error.";
  }
}

using ::kaldi::RemainingBytes;

// Largest single read for data of a size taken from a stream of unknown
// length: larger data are read piece by piece into a growing buffer, so a
// false size fails at the end of the stream instead of allocating the size.
constexpr int64_t kReadPiece = int64_t{1} << 24;
// The first piece; each next one doubles, up to kReadPiece, so that the
// bytes allocated ahead of the data stay about as many as have arrived.
constexpr int64_t kFirstReadPiece = int64_t{1} << 16;

// Reads n bytes into *buf in growing pieces of at most kReadPiece. False
// when the stream ends first.
inline bool ReadInPieces(std::istream& is, int64_t n, std::vector<char>* buf) {
  buf->clear();
  int64_t limit = kFirstReadPiece;
  while (static_cast<int64_t>(buf->size()) < n) {
    const int64_t piece =
        std::min<int64_t>(limit, n - static_cast<int64_t>(buf->size()));
    limit = std::min<int64_t>(limit * 2, kReadPiece);
    const size_t old = buf->size();
    buf->resize(old + static_cast<size_t>(piece));
    is.read(buf->data() + old, piece);
    if (is.gcount() != piece) return false;
  }
  return true;
}

}  // namespace matrix_io_internal
}  // namespace kaldi

#endif  // MATRIX_MATRIX_IO_INTERNAL_H_
