// Inline members of the vector classes that need SubVector complete.
// Included at the end of matrix/kaldi-vector.h only.
#ifndef MATRIX_KALDI_VECTOR_INL_H_
#define MATRIX_KALDI_VECTOR_INL_H_

namespace kaldi {

template <typename Real>
inline SubVector<Real> VectorBase<Real>::Range(int32_t o, int32_t l) {
  return SubVector<Real>(data_ + o, l);
}

template <typename Real>
inline const SubVector<Real> VectorBase<Real>::Range(int32_t o,
                                                     int32_t l) const {
  return SubVector<Real>(data_ + o, l);
}

}  // namespace kaldi

#endif  // MATRIX_KALDI_VECTOR_INL_H_
