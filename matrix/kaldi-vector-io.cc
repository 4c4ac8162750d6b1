// The vector file format: binary and text Write and Read of
// kaldi::VectorBase and kaldi::Vector.
//
// Binary: the token "FV" (4-byte elements) or "DV" (other widths), the
// dimension as an int32 basic type, then the elements in little-endian
// order. Text: " [ ", every element followed by a space, then "]\n", on one
// line.
//
// A read that fails raises the toolkit error "Failed to read vector from
// stream.  " + detail + the stream positions; the vector is then left as it
// was, except that a same-dimension binary read, which fills the vector in
// place, leaves it zeroed. Malformed tokens and dimensions end the process in
// the token reader.

#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-io-internal.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

using matrix_io_internal::TextElement;

template <typename Real>
std::string VectorToken() {
  return std::string(1, matrix_io_internal::WidthLetter<Real>()) + "V";
}

// Raises the read error with the detail and the stream positions.
[[noreturn]] void ReadError(std::istream& is, int32_t start,
                            const std::string& detail) {
  matrix_io_internal::RaiseReadError(is, start, "vector", detail, __FILE__,
                                     __LINE__);
}

std::string TruncatedDetail(int32_t dim) {
  return "Error reading vector data (binary mode); truncated stream? (size = " +
         std::to_string(dim) + ")";
}

template <typename Real>
void ReadBinary(std::istream& is, int32_t start, Vector<Real>* v) {
  const char conversion = matrix_io_internal::ConversionLetter<Real>();
  if (conversion != 0 && Peek(is, true) == conversion) {
    using Other = std::conditional_t<std::is_same_v<Real, float>, double, float>;
    Vector<Other> other(v->Dim());
    other.Read(is, true, false);
    if (other.Dim() != v->Dim()) v->Resize(other.Dim(), kSetZero);
    v->CopyFromVec(other);
    return;
  }
  const std::string expected = VectorToken<Real>();
  std::string token;
  ReadToken(is, true, &token);
  if (token != expected) {
    ReadError(is, start, ": Expected token " + expected + ", got " + token);
  }
  int32_t dim;
  ReadBasicType(is, true, &dim);
  if (dim < 0) ReadError(is, start, ": Invalid vector dimension " + std::to_string(dim));
  const int64_t bytes = static_cast<int64_t>(dim) * sizeof(Real);
  if (dim == v->Dim()) {
    // Same dimension: filled in place, no allocation.
    if (bytes > 0) is.read(reinterpret_cast<char*>(v->Data()), bytes);
    if (is.fail() || is.bad()) {
      v->SetZero();
      ReadError(is, start, TruncatedDetail(dim));
    }
    return;
  }
  const int64_t remaining = matrix_io_internal::RemainingBytes(is);
  // A dimension beyond the end of a file fails before anything is allocated.
  if (remaining >= 0 && bytes > remaining) ReadError(is, start, TruncatedDetail(dim));
  Vector<Real> fresh;
  if (remaining < 0 && bytes > matrix_io_internal::kReadPiece) {
    std::vector<char> buf;
    if (!matrix_io_internal::ReadInPieces(is, bytes, &buf)) {
      ReadError(is, start, TruncatedDetail(dim));
    }
    fresh.Resize(dim, kUndefined);
    std::memcpy(fresh.Data(), buf.data(), static_cast<size_t>(bytes));
  } else {
    fresh.Resize(dim, kUndefined);
    if (bytes > 0) is.read(reinterpret_cast<char*>(fresh.Data()), bytes);
    if (is.fail() || is.bad()) ReadError(is, start, TruncatedDetail(dim));
  }
  v->Swap(&fresh);
}

template <typename Real>
void ReadText(std::istream& is, int32_t start, Vector<Real>* v) {
  std::string word;
  if (!(is >> word)) ReadError(is, start, "EOF while trying to read vector.");
  if (word == "[]") {
    v->Resize(0);
    return;
  }
  if (word != "[") ReadError(is, start, "Expected \"[\" but got " + word);

  std::vector<Real> data;
  while (true) {
    const int c = is.peek();
    if (c == ' ' || c == '\t') {
      is.get();
      continue;
    }
    if (c == ']') break;
    if (c == -1) ReadError(is, start, "EOF while reading vector data.");
    if (c == '\n' || c == '\r') {
      ReadError(is, start,
                "Newline found while reading vector (maybe it's a matrix?)");
    }
    Real value;
    std::string bad;
    switch (matrix_io_internal::ReadTextElement(is, &value, &bad)) {
      case TextElement::kNumber: {
        const int next = is.peek();
        if (next == -1 || (!std::isspace(next) && next != ']')) {
          ReadError(is, start, "Expected whitespace after number.");
        }
        break;
      }
      case TextElement::kInfinity:
        KaldiWarnMessage("Read", __FILE__, __LINE__).stream()
            << "Reading infinite value into vector.";
        break;
      case TextElement::kNaN:
        KaldiWarnMessage("Read", __FILE__, __LINE__).stream()
            << "Reading NaN value into vector.";
        break;
      case TextElement::kBadNumber:
        ReadError(is, start, "Failed to read number.");
      case TextElement::kBadWord:
        ReadError(is, start, "Expecting numeric vector data, got " + bad);
    }
    data.push_back(value);
  }
  is.get();  // the ']'
  v->Resize(static_cast<int32_t>(data.size()), kSetZero);
  std::copy(data.begin(), data.end(), v->Data());
  matrix_io_internal::ConsumeLineEnd(is, "vector", __FILE__, __LINE__);
}

}  // namespace

template <typename Real>
void VectorBase<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) {
    LOG("ERROR") << "Failed to write vector to stream: stream not good";
  }
  if (binary) {
    WriteToken(os, true, VectorToken<Real>());
    WriteBasicType(os, true, dim_);
    if (dim_ > 0) {
      os.write(reinterpret_cast<const char*>(data_),
               static_cast<std::streamsize>(dim_) * sizeof(Real));
    }
  } else {
    os << " [ ";
    for (int32_t i = 0; i < dim_; ++i) {
      matrix_io_internal::WriteTextElement(os, data_[i]);
      os << " ";
    }
    os << "]\n";
  }
  if (!os.good()) LOG("ERROR") << "Failed to write vector to stream";
}

template <typename Real>
void Vector<Real>::Read(std::istream& is, bool binary, bool add) {
  const int32_t start = static_cast<int32_t>(is.tellg());
  if (binary) {
    ReadBinary(is, start, this);
  } else {
    ReadText(is, start, this);
  }
}

template <typename Real>
void VectorBase<Real>::Read(std::istream& is, bool binary, bool add) {
  Vector<Real> tmp;
  tmp.Read(is, binary, false);
  if (tmp.Dim() != dim_) {
    KALDI_ERR << "VectorBase<Real>::Read, size mismatch " << dim_ << " vs. "
              << tmp.Dim();
  }
  CopyFromVec(tmp);
}

#define KALDI_VECTOR_IO(T)                                        \
  template void VectorBase<T>::Write(std::ostream&, bool) const;  \
  template void VectorBase<T>::Read(std::istream&, bool, bool);   \
  template void Vector<T>::Read(std::istream&, bool, bool);

KALDI_VECTOR_IO(float)
KALDI_VECTOR_IO(double)
KALDI_VECTOR_IO(int8_t)
KALDI_VECTOR_IO(int16_t)
KALDI_VECTOR_IO(int32_t)
#undef KALDI_VECTOR_IO

}  // namespace kaldi
