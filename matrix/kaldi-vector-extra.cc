// Vector products with packed triangular and symmetric matrices. The library
// stores no such matrices of its own, and these products are not supported:
// each call ends the process with a FATAL line saying so.

#include <cstdlib>

#include "base/log_lite.h"
#include "matrix/kaldi-vector.h"
#include "matrix/packed-matrix.h"

namespace kaldi {

template <typename Real>
void VectorBase<Real>::MulTp(const TpMatrix<Real>& M,
                             MatrixTransposeType trans) {
  LOG("FATAL") << "MulTp not implemented";
  exit(1);  // not reached: a FATAL message ends the process
}

template <typename Real>
void VectorBase<Real>::AddTpVec(Real alpha, const TpMatrix<Real>& M,
                                MatrixTransposeType trans,
                                const VectorBase<Real>& v, Real beta) {
  // x <- beta * x + alpha * op(M) * v; MulTp ends the process before any
  // element of x changes.
  if (beta != 0) {
    Vector<Real> product(v);
    product.MulTp(M, trans);
    if (beta != 1) Scale(beta);
    AddVec(alpha, product);
  } else {
    CopyFromVec(v);
    MulTp(M, trans);
    if (alpha != 1) Scale(alpha);
  }
}

// double only.
template <typename Real>
void VectorBase<Real>::AddSpVec(Real alpha, const SpMatrix<Real>& M,
                                const VectorBase<Real>& v, Real beta) {
  LOG("FATAL") << "AddSpVec not implemented";
  exit(1);  // not reached: a FATAL message ends the process
}

template void VectorBase<float>::MulTp(const TpMatrix<float>&,
                                       MatrixTransposeType);
template void VectorBase<double>::MulTp(const TpMatrix<double>&,
                                        MatrixTransposeType);
template void VectorBase<float>::AddTpVec(float, const TpMatrix<float>&,
                                          MatrixTransposeType,
                                          const VectorBase<float>&, float);
template void VectorBase<double>::AddTpVec(double, const TpMatrix<double>&,
                                           MatrixTransposeType,
                                           const VectorBase<double>&, double);
template void VectorBase<double>::AddSpVec(double, const SpMatrix<double>&,
                                           const VectorBase<double>&, double);

}  // namespace kaldi
