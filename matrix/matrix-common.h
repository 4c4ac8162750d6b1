// Types shared by the whole matrix and vector library: the three enums whose
// numeric values are part of the interface, and forward declarations of the
// matrix, vector and packed-matrix class templates.
//
// The templates are instantiated for float, double and four integer element
// types: int8_t (signed char), uint8_t (unsigned char), int16_t (short) and
// int32_t (int). Every row count, column count, stride, dimension and index
// is an int32_t.
#ifndef MATRIX_MATRIX_COMMON_H_
#define MATRIX_MATRIX_COMMON_H_

#include <cstdint>

// A half-open index range [first, second): row ranges of
// MatrixBase::AddRowRanges, column ranges of MatrixBase::SumColumnRanges.
struct Int32Pair {
  int32_t first;
  int32_t second;
};

namespace kaldi {

// Whether a matrix operand is used transposed. Tested against kNoTrans (1),
// not against the values of common BLAS interfaces.
enum MatrixTransposeType {
  kTrans = 0,    // the operand is used transposed
  kNoTrans = 1,  // the operand is used as stored
};

// What a resize does with the element values.
enum MatrixResizeType {
  kSetZero = 0,    // every element is 0 afterwards
  kUndefined = 1,  // element values are undefined afterwards
  kCopyData = 2,   // elements inside both sizes keep their values, new ones 0
};

// The row stride of a matrix. Any value other than kDefaultStride behaves as
// kStrideEqualNumCols.
enum MatrixStrideType {
  kDefaultStride = 0,       // columns rounded up to a multiple of 16 bytes
  kStrideEqualNumCols = 1,  // rows lie back to back
};

template <typename Real> class VectorBase;
template <typename Real> class Vector;
template <typename Real> class SubVector;
template <typename Real> class MatrixBase;
template <typename Real> class Matrix;
template <typename Real> class SubMatrix;
template <typename Real> class PackedMatrix;
template <typename Real> class SpMatrix;
template <typename Real> class TpMatrix;

// One sparse addend of MatrixBase::AddElements: weight belongs at (row,
// column).
template <typename Real>
struct MatrixElement {
  int32_t row;
  int32_t column;
  Real weight;
};

}  // namespace kaldi

#endif  // MATRIX_MATRIX_COMMON_H_
