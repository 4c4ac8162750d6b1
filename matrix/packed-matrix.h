// Packed lower-triangular matrices, as argument types of the vector library:
// element (i, j), j <= i, lies at index i * (i + 1) / 2 + j. kaldi::SpMatrix
// (symmetric) has the same storage. The library reads them and never builds
// them; a unit that needs to make one derives from them.
#ifndef MATRIX_PACKED_MATRIX_H_
#define MATRIX_PACKED_MATRIX_H_

#include <cstdint>

#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
class PackedMatrix {
 public:
  const Real* Data() const { return data_; }
  int32_t NumRows() const { return num_rows_; }
  virtual ~PackedMatrix() {}

 protected:
  PackedMatrix() : data_(nullptr), num_rows_(0) {}

  Real* data_;
  int32_t num_rows_;
};

template <typename Real>
class SpMatrix : public PackedMatrix<Real> {
 protected:
  SpMatrix() {}
};

// Lower-triangular, in the packed storage above.
template <typename Real>
class TpMatrix : public PackedMatrix<Real> {
 protected:
  TpMatrix() {}
};

}  // namespace kaldi

#endif  // MATRIX_PACKED_MATRIX_H_
