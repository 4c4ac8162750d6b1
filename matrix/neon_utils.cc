/*
 * Gives each Neon kernel a body that hands its own name to one shared helper, which logs a FATAL
 * line and ends the process. Parameters stay unnamed because no body reads them, so a null pointer
 * or a zero length ends the process just as real data does. Control never comes back to a caller,
 * and no output buffer is written.
 */
#include "matrix/neon_utils.h"

#include <cstdlib>

#include "base/log_lite.h"

namespace zelvar {
namespace {

// The [[noreturn]] mark lets the stubs below that return float or int32_t go without a return
// statement. Returning from such a function would be undefined, so every path through it has to
// end the process.
[[noreturn]] void NoNeon(const char* name) {
  LOG("FATAL") << "There is no neon implementation for " << name;
  std::exit(1);  // not reached: a FATAL message ends the process
}

}  // namespace

float FastMaximumNeon(const float*, size_t) { NoNeon("FastMaximumNeon"); }
float FastMinimumNeon(const float*, size_t) { NoNeon("FastMinimumNeon"); }
float FastSumNeon(const float*, size_t) { NoNeon("FastSumNeon"); }

void FastLogNeon(size_t, float*) { NoNeon("FastLogNeon"); }
void FastExpNeon(size_t, float*) { NoNeon("FastExpNeon"); }
void FastSigmoidNeon(size_t, float*) { NoNeon("FastSigmoidNeon"); }
float FastSoftmaxWoNormNeon(size_t, float*) {
  NoNeon("FastSoftmaxWoNormNeon");
}

void FastAddBiasNeon(float, size_t, float*) { NoNeon("FastAddBiasNeon"); }
void FastScaleNeon(float, size_t, float*) { NoNeon("FastScaleNeon"); }
void FastApplyFloorNeon(float, size_t, float*) {
  NoNeon("FastApplyFloorNeon");
}
void FastAddPairwiseBiasNeon(float, const float*, size_t, float*) {
  NoNeon("FastAddPairwiseBiasNeon");
}
void FastPairwiseScaleNeon(const float*, size_t, float*) {
  NoNeon("FastPairwiseScaleNeon");
}
void FastAddVecVecNeon(float, const float*, const float*, float, float*,
                       size_t) {
  NoNeon("FastAddVecVecNeon");
}

float FastInnerProductNeon(const float*, const float*, size_t) {
  NoNeon("FastInnerProductNeon");
}
int32_t FastInnerProductInt8Neon(const int8_t*, const int8_t*, size_t) {
  NoNeon("FastInnerProductInt8Neon");
}
// The name is typed by hand in each stub and has to follow the function's own, since
// neon_utils_test.cc expects the exact name directly before the line end.
int32_t FastInnerProductInt8NeonASM(const int8_t*, const int8_t*, size_t) {
  NoNeon("FastInnerProductInt8NeonASM");
}
int32_t FastInnerProductInt16Int8Neon(const int16_t*, const int8_t*, size_t) {
  NoNeon("FastInnerProductInt16Int8Neon");
}
int32_t FastInnerProductInt16Int8NeonASM(const int16_t*, const int8_t*,
                                         size_t) {
  NoNeon("FastInnerProductInt16Int8NeonASM");
}
int32_t FastInnerProductInt16Int16Neon(const int16_t*, const int16_t*,
                                       size_t) {
  NoNeon("FastInnerProductInt16Int16Neon");
}

void QuantizeToInt8Neon(const float*, float, float, size_t, int8_t*) {
  NoNeon("QuantizeToInt8Neon");
}
void QuantizeToInt16Neon(const float*, float, float, size_t, int16_t*) {
  NoNeon("QuantizeToInt16Neon");
}
void QuantizeToInt32Neon(const float*, float, float, size_t, int32_t*) {
  NoNeon("QuantizeToInt32Neon");
}

}  // namespace zelvar
