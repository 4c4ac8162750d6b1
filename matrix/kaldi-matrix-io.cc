// The matrix file format: binary and text Write and Read of kaldi::MatrixBase
// and kaldi::Matrix, and ReadMatrixFromArkFile.
//
// Binary: the token "FM" (4-byte elements) or "DM" (other widths), the row
// and column counts as int32 basic types, then the rows' elements back to
// back in little-endian order (the stride is never stored). Text: " [", each
// row as "\n  " and its elements each followed by a space, then "]\n".
//
// A read that fails raises the toolkit error "Failed to read matrix from
// stream.  " + detail + the stream positions; the matrix is then left as it
// was, except that a same-size binary read, which fills the matrix in place,
// leaves it zeroed. Malformed tokens and counts end the process in the token
// reader.

#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-io-internal.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

using matrix_io_internal::TextElement;

template <typename Real>
std::string MatrixToken() {
  return std::string(1, matrix_io_internal::WidthLetter<Real>()) + "M";
}

// Raises the read error with the detail and the stream positions.
[[noreturn]] void ReadError(std::istream& is, int32_t start,
                            const std::string& detail) {
  matrix_io_internal::RaiseReadError(is, start, "matrix", detail, __FILE__,
                                     __LINE__);
}

// Reads the rows' elements of a rows x cols matrix into m, which has that
// size: one read when the rows lie back to back, else one per row.
template <typename Real>
bool ReadElementsInto(std::istream& is, MatrixBase<Real>* m) {
  const int64_t row_bytes = static_cast<int64_t>(m->NumCols()) * sizeof(Real);
  if (m->Stride() == m->NumCols()) {
    const int64_t bytes = row_bytes * m->NumRows();
    if (bytes > 0) is.read(reinterpret_cast<char*>(m->Data()), bytes);
    return bytes == 0 || is.gcount() == bytes;
  }
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    is.read(reinterpret_cast<char*>(m->RowData(r)), row_bytes);
    if (is.gcount() != row_bytes) return false;
  }
  return true;
}

template <typename Real>
void ReadBinary(std::istream& is, int32_t start, Matrix<Real>* m) {
  const char conversion = matrix_io_internal::ConversionLetter<Real>();
  if (conversion != 0 && Peek(is, true) == conversion) {
    using Other = std::conditional_t<std::is_same_v<Real, float>, double, float>;
    Matrix<Other> other(m->NumRows(), m->NumCols());
    other.Read(is, true, false);
    m->Resize(other.NumRows(), other.NumCols(), kSetZero, kDefaultStride);
    m->CopyFromMat(other, kNoTrans);
    return;
  }
  const std::string expected = MatrixToken<Real>();
  std::string token;
  ReadToken(is, true, &token);
  if (token != expected) {
    ReadError(is, start, ": Expected token " + expected + ", got " + token);
  }
  int32_t rows, cols;
  ReadBasicType(is, true, &rows);
  ReadBasicType(is, true, &cols);
  if (rows < 0 || cols < 0) {
    ReadError(is, start, ": Invalid matrix size " + std::to_string(rows) +
                              " x " + std::to_string(cols));
  }
  if (rows == m->NumRows() && cols == m->NumCols()) {
    // Same size: filled in place, no allocation.
    if (!ReadElementsInto(is, m)) {
      m->SetZero();
      ReadError(is, start, "");
    }
    return;
  }
  // rows * cols fits 63 bits; the byte count is checked before it is formed.
  const int64_t elements = static_cast<int64_t>(rows) * cols;
  if (elements > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(Real))) {
    ReadError(is, start, ": Matrix of " + std::to_string(rows) + " x " +
                              std::to_string(cols) + " is too large");
  }
  const int64_t bytes = elements * static_cast<int64_t>(sizeof(Real));
  const int64_t remaining = matrix_io_internal::RemainingBytes(is);
  if (remaining >= 0 && bytes > remaining) {
    ReadError(is, start, ": Matrix of " + std::to_string(rows) + " x " +
                              std::to_string(cols) + " needs " +
                              std::to_string(bytes) + " bytes, the stream has " +
                              std::to_string(remaining));
  }
  // The matrix pads each row to a multiple of 16 bytes, so it can be many
  // times larger than the data (16 times for one 8-bit column). On a stream
  // of unknown length a matrix larger than one piece is allocated only once
  // its data have arrived, read in bounded pieces: a false size then fails
  // at the end of the stream with no more than one piece allocated ahead.
  const int64_t row_bytes = static_cast<int64_t>(cols) * sizeof(Real);
  const int64_t padded_row = (row_bytes + 15) / 16 * 16;
  const bool large = padded_row > 0 &&
                     rows > matrix_io_internal::kReadPiece / padded_row;
  Matrix<Real> fresh;
  if (remaining < 0 && large) {
    std::vector<char> buf;
    if (!matrix_io_internal::ReadInPieces(is, bytes, &buf)) ReadError(is, start, "");
    fresh.Resize(rows, cols, kUndefined, kDefaultStride);
    for (int32_t r = 0; r < rows; ++r) {
      std::memcpy(fresh.RowData(r), buf.data() + r * row_bytes,
                  static_cast<size_t>(row_bytes));
    }
  } else {
    fresh.Resize(rows, cols, kUndefined, kDefaultStride);
    if (!ReadElementsInto(is, &fresh)) ReadError(is, start, "");
  }
  m->Swap(&fresh);
}

template <typename Real>
void ReadText(std::istream& is, int32_t start, Matrix<Real>* m) {
  std::string word;
  if (!(is >> word)) ReadError(is, start, ": Expected \"[\", got EOF");
  if (word == "[]") {
    m->Resize(0, 0);
    return;
  }
  if (word != "[") ReadError(is, start, ": Expected \"[\", got \"" + word + "\"");

  std::vector<std::vector<Real>> rows;
  std::vector<Real> row;
  while (true) {
    const int c = is.peek();
    if (c == -1) ReadError(is, start, "Got EOF while reading matrix data");
    if (c == ']') {
      is.get();
      matrix_io_internal::ConsumeLineEnd(is, "matrix", __FILE__, __LINE__);
      break;
    }
    if (c == '\n' || c == ';') {
      is.get();
      if (!row.empty()) {
        rows.push_back(std::move(row));
        row = std::vector<Real>();
        row.reserve(rows.back().size());
      }
      continue;
    }
    if (std::isspace(c)) {
      is.get();
      continue;
    }
    Real value;
    std::string bad;
    switch (matrix_io_internal::ReadTextElement(is, &value, &bad)) {
      case TextElement::kNumber:
        break;
      case TextElement::kInfinity:
        KaldiWarnMessage("Read", __FILE__, __LINE__).stream()
            << "Reading infinite value into matrix.";
        break;
      case TextElement::kNaN:
        KaldiWarnMessage("Read", __FILE__, __LINE__).stream()
            << "Reading NaN value into matrix.";
        break;
      case TextElement::kBadNumber:
        ReadError(is, start, "Stream failure/EOF while reading matrix data.");
      case TextElement::kBadWord:
        ReadError(is, start, "Expecting numeric matrix data, got " + bad);
    }
    row.push_back(value);
  }
  if (!row.empty()) rows.push_back(std::move(row));
  if (rows.empty()) {
    m->Resize(0, 0);
    return;
  }
  // Every row is checked before the matrix changes.
  const size_t cols = rows[0].size();
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      ReadError(is, start, "Matrix has inconsistent #cols: " + std::to_string(cols) +
                               " vs." + std::to_string(rows[r].size()) +
                               " (processing row" + std::to_string(r));
    }
  }
  m->Resize(static_cast<int32_t>(rows.size()), static_cast<int32_t>(cols),
            kSetZero, kDefaultStride);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(), m->RowData(static_cast<int32_t>(r)));
  }
}

}  // namespace

template <typename Real>
void MatrixBase<Real>::Write(std::ostream& os, bool binary) const {
  if (!os.good()) {
    LOG("ERROR") << "Failed to write matrix to stream: stream not good";
  }
  if (binary) {
    WriteToken(os, true, MatrixToken<Real>());
    WriteBasicType(os, true, num_rows_);
    WriteBasicType(os, true, num_cols_);
    const std::streamsize row_bytes =
        static_cast<std::streamsize>(num_cols_) * sizeof(Real);
    if (stride_ == num_cols_) {
      if (data_ != nullptr) {
        os.write(reinterpret_cast<const char*>(data_), row_bytes * num_rows_);
      }
    } else {
      for (int32_t r = 0; r < num_rows_; ++r) {
        os.write(reinterpret_cast<const char*>(RowData(r)), row_bytes);
      }
    }
    if (!os.good()) LOG("ERROR") << "Failed to write matrix to stream";
    return;
  }
  if (num_cols_ == 0) {
    os << " [ ]\n";
    return;
  }
  os << " [";
  for (int32_t r = 0; r < num_rows_; ++r) {
    os << "\n  ";
    const Real* row = RowData(r);
    for (int32_t c = 0; c < num_cols_; ++c) {
      matrix_io_internal::WriteTextElement(os, row[c]);
      os << " ";
    }
  }
  os << "]\n";
}

template <typename Real>
void Matrix<Real>::Read(std::istream& is, bool binary, bool add) {
  const int32_t start = static_cast<int32_t>(is.tellg());
  if (binary) {
    ReadBinary(is, start, this);
  } else {
    ReadText(is, start, this);
  }
}

template <typename Real>
void MatrixBase<Real>::Read(std::istream& is, bool binary, bool add) {
  Matrix<Real> tmp;
  tmp.Read(is, binary, false);
  if (tmp.NumRows() != num_rows_ || tmp.NumCols() != num_cols_) {
    KALDI_ERR << "MatrixBase<Real>::Read, size mismatch " << num_rows_ << " x "
              << num_cols_ << " versus " << tmp.NumRows() << " x "
              << tmp.NumCols();
  }
  CopyFromMat(tmp, kNoTrans);
}

template <typename Real>
void Matrix<Real>::ReadMatrixFromArkFile(std::istream& is) {
  std::string key;
  is >> key;  // the entry's key, not compared with anything
  is.get();   // the separator after it
  bool binary = false;
  if (is.peek() == '\0') {
    is.get();
    if (is.peek() == 'B') {
      is.get();
      binary = true;
    }
  }
  Read(is, binary, false);
}

#define KALDI_MATRIX_IO(T)                                                  \
  template void MatrixBase<T>::Write(std::ostream&, bool) const;            \
  template void MatrixBase<T>::Read(std::istream&, bool, bool);             \
  template void Matrix<T>::Read(std::istream&, bool, bool);                 \
  template void Matrix<T>::ReadMatrixFromArkFile(std::istream&);

KALDI_MATRIX_IO(float)
KALDI_MATRIX_IO(double)
KALDI_MATRIX_IO(int8_t)
KALDI_MATRIX_IO(int16_t)
KALDI_MATRIX_IO(int32_t)
#undef KALDI_MATRIX_IO

template void Matrix<uint8_t>::Read(std::istream&, bool, bool);
template void Matrix<uint8_t>::ReadMatrixFromArkFile(std::istream&);

}  // namespace kaldi
