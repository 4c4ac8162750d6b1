// The AVX2 instances of the product kernels (the build's baseline).

#include <immintrin.h>

#include "matrix/fast_gemm-kernels-inl.h"

namespace zelvar {
namespace fast_gemm_internal {
namespace {

// The vector operations GemmKernel and GemvKernel are instantiated with. Mul and Add stay two
// separate steps, each rounding its own result; one fused operation would round once and break
// equality with the plain loops.
struct Avx2Float {
  using T = float;
  using R = __m256;
  static constexpr int kLanes = 8;
  // Tells the kernels that Transpose exists. The AVX-512 structs set this to false and define no
  // such function.
  static constexpr bool kHasTranspose = true;
  static R Zero() { return _mm256_setzero_ps(); }
  static R Set1(T v) { return _mm256_set1_ps(v); }
  // Unaligned loads and stores, since operands may start at any element.
  static R Load(const T* p) { return _mm256_loadu_ps(p); }
  static void Store(T* p, R v) { _mm256_storeu_ps(p, v); }
  static R Mul(R a, R b) { return _mm256_mul_ps(a, b); }
  static R Add(R a, R b) { return _mm256_add_ps(a, b); }
  // r[m] lane l <- old r[l] lane m.
  static void Transpose(R (&r)[8]) {
    // The unpacks interleave row pairs inside each 128-bit half: t0 holds r0[0] r1[0] r0[1] r1[1],
    // then the same for lanes 4 and 5.
    const R t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const R t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const R t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const R t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    // 0x44 joins the low pairs of both inputs, 0xEE the high pairs. u0 becomes lane 0 of rows 0 to
    // 3 in its low half and lane 4 in its high half; u4 holds the same for rows 4 to 7.
    const R u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const R u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const R u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const R u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // 0x20 joins the low halves and 0x31 the high halves, so u0 and u4 yield new rows 0 and 4. r
    // is overwritten only now, after every old row has been read.
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  }
};

// The same operations on four doubles.
struct Avx2Double {
  using T = double;
  using R = __m256d;
  static constexpr int kLanes = 4;
  static constexpr bool kHasTranspose = true;
  static R Zero() { return _mm256_setzero_pd(); }
  static R Set1(T v) { return _mm256_set1_pd(v); }
  static R Load(const T* p) { return _mm256_loadu_pd(p); }
  static void Store(T* p, R v) { _mm256_storeu_pd(p, v); }
  static R Mul(R a, R b) { return _mm256_mul_pd(a, b); }
  static R Add(R a, R b) { return _mm256_add_pd(a, b); }
  static void Transpose(R (&r)[4]) {
    // Two stages suffice for 4 x 4: t0 holds r0[0] r1[0] | r0[2] r1[2], and joining its low half
    // with that of t2 gives lane 0 of all four rows.
    const R t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const R t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

using Avx2FloatKernel = GemmKernel<Avx2Float, 5, 2>;
using Avx2DoubleKernel = GemmKernel<Avx2Double, 5, 2>;

}  // namespace

// 16 registers: 5 rows x 2 vectors of accumulators, 2 panel vectors, one
// broadcast and two products. A sixth row makes the compiler keep two
// accumulators on the stack, which costs about half the speed.
void GemmAvx2(const GemmArgs<float>& g, float* pack) {
  Avx2FloatKernel::Run(g, pack);
}

void GemmAvx2(const GemmArgs<double>& g, double* pack) {
  Avx2DoubleKernel::Run(g, pack);
}

// The unnamed pointer just picks the element type. PackedOperand sizes its storage from this
// width, so it must be that of the kernel that packs and reads the panels.
int PanelWidthAvx2(const float*) { return Avx2FloatKernel::NR; }
int PanelWidthAvx2(const double*) { return Avx2DoubleKernel::NR; }

// Packs the whole of op(B) into caller-owned storage, which must hold K rows of n columns rounded
// up to a multiple of the panel width.
void PackAvx2(const GemmArgs<float>& g, float* panels) {
  Avx2FloatKernel::PackAll(g, panels);
}

void PackAvx2(const GemmArgs<double>& g, double* panels) {
  Avx2DoubleKernel::PackAll(g, panels);
}

// The scratch buffer is null because op(B) arrives packed. The panels must come from PackAvx2 with
// the same element type and shape.
void GemmPackedAvx2(const GemmArgs<float>& g, const float* panels) {
  Avx2FloatKernel::Run(g, nullptr, panels);
}

void GemmPackedAvx2(const GemmArgs<double>& g, const double* panels) {
  Avx2DoubleKernel::Run(g, nullptr, panels);
}

// Also serves kAvx512 callers, as RunGemv sends every set but kReference here.
void GemvAvx2(const GemvArgs<float>& g) { GemvKernel<Avx2Float>::Run(g); }

void GemvAvx2(const GemvArgs<double>& g) { GemvKernel<Avx2Double>::Run(g); }

}  // namespace fast_gemm_internal
}  // namespace zelvar
