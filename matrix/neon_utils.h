// Placeholders for vector-unit (NEON) versions of the fast kernels. This
// build has no such implementation: every function writes the FATAL line
// "There is no neon implementation for <its name>" and ends the process with
// exit status 1, so none of them ever returns. The reference kernels of
// matrix/fast_matrix.h (Slow*) say what each would compute.
#ifndef MATRIX_NEON_UTILS_H_
#define MATRIX_NEON_UTILS_H_

#include <cstddef>
#include <cstdint>

namespace zelvar {

float FastMaximumNeon(const float* x, size_t n);
float FastMinimumNeon(const float* x, size_t n);
float FastSumNeon(const float* x, size_t n);

void FastLogNeon(size_t n, float* x);
void FastExpNeon(size_t n, float* x);
void FastSigmoidNeon(size_t n, float* x);
float FastSoftmaxWoNormNeon(size_t n, float* x);

void FastAddBiasNeon(float a, size_t n, float* x);
void FastScaleNeon(float a, size_t n, float* x);
void FastApplyFloorNeon(float a, size_t n, float* x);
void FastAddPairwiseBiasNeon(float a, const float* x, size_t n, float* y);
void FastPairwiseScaleNeon(const float* x, size_t n, float* y);
void FastAddVecVecNeon(float a, const float* x, const float* z, float b,
                       float* y, size_t n);

float FastInnerProductNeon(const float* a, const float* b, size_t n);
int32_t FastInnerProductInt8Neon(const int8_t* a, const int8_t* b, size_t n);
int32_t FastInnerProductInt8NeonASM(const int8_t* a, const int8_t* b,
                                    size_t n);
int32_t FastInnerProductInt16Int8Neon(const int16_t* a, const int8_t* b,
                                      size_t n);
int32_t FastInnerProductInt16Int8NeonASM(const int16_t* a, const int8_t* b,
                                         size_t n);
int32_t FastInnerProductInt16Int16Neon(const int16_t* a, const int16_t* b,
                                       size_t n);

void QuantizeToInt8Neon(const float* x, float scale, float offset, size_t n,
                        int8_t* out);
void QuantizeToInt16Neon(const float* x, float scale, float offset, size_t n,
                         int16_t* out);
void QuantizeToInt32Neon(const float* x, float scale, float offset, size_t n,
                         int32_t* out);

}  // namespace zelvar

#endif  // MATRIX_NEON_UTILS_H_
