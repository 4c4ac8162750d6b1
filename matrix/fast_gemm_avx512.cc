// The AVX-512 instances of the gemm kernels, chosen at run time (see
// matrix/fast_gemm.cc). Every function declared after the pragmas is
// compiled for AVX-512F (GCC selects the instruction set for the rest of the
// unit; clang attaches the same target attribute to each function); this
// unit includes no header that defines inline code of its own after them,
// so no AVX-512 instruction leaks into code shared with other units.

#include <immintrin.h>

#include <cstddef>

#include "matrix/fast_gemm-internal.h"
#include "matrix/matrix-common.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "matrix/fast_gemm-kernels-inl.h"

namespace zelvar {
namespace fast_gemm_internal {
namespace {

struct Avx512Float {
  using T = float;
  using R = __m512;
  static constexpr int kLanes = 16;
  static constexpr bool kHasTranspose = false;
  static R Zero() { return _mm512_setzero_ps(); }
  static R Set1(T v) { return _mm512_set1_ps(v); }
  static R Load(const T* p) { return _mm512_loadu_ps(p); }
  static void Store(T* p, R v) { _mm512_storeu_ps(p, v); }
  static R Mul(R a, R b) { return _mm512_mul_ps(a, b); }
  static R Add(R a, R b) { return _mm512_add_ps(a, b); }
};

struct Avx512Double {
  using T = double;
  using R = __m512d;
  static constexpr int kLanes = 8;
  static constexpr bool kHasTranspose = false;
  static R Zero() { return _mm512_setzero_pd(); }
  static R Set1(T v) { return _mm512_set1_pd(v); }
  static R Load(const T* p) { return _mm512_loadu_pd(p); }
  static void Store(T* p, R v) { _mm512_storeu_pd(p, v); }
  static R Mul(R a, R b) { return _mm512_mul_pd(a, b); }
  static R Add(R a, R b) { return _mm512_add_pd(a, b); }
};

using Avx512FloatKernel = GemmKernel<Avx512Float, 8, 3>;
using Avx512DoubleKernel = GemmKernel<Avx512Double, 8, 3>;

}  // namespace

// 32 registers: 8 rows x 3 vectors of accumulators, 3 panel vectors, one
// broadcast and one product.
void GemmAvx512(const GemmArgs<float>& g, float* pack) {
  Avx512FloatKernel::Run(g, pack);
}

void GemmAvx512(const GemmArgs<double>& g, double* pack) {
  Avx512DoubleKernel::Run(g, pack);
}

int PanelWidthAvx512(const float*) { return Avx512FloatKernel::NR; }
int PanelWidthAvx512(const double*) { return Avx512DoubleKernel::NR; }

void PackAvx512(const GemmArgs<float>& g, float* panels) {
  Avx512FloatKernel::PackAll(g, panels);
}

void PackAvx512(const GemmArgs<double>& g, double* panels) {
  Avx512DoubleKernel::PackAll(g, panels);
}

void GemmPackedAvx512(const GemmArgs<float>& g, const float* panels) {
  Avx512FloatKernel::Run(g, nullptr, panels);
}

void GemmPackedAvx512(const GemmArgs<double>& g, const double* panels) {
  Avx512DoubleKernel::Run(g, nullptr, panels);
}

}  // namespace fast_gemm_internal
}  // namespace zelvar

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
