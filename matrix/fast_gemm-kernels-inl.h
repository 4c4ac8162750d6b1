// Product kernels written once over a SIMD "traits" type V and compiled once
// per instruction set (matrix/fast_gemm_avx2.cc, matrix/fast_gemm_avx512.cc).
// V gives the element type T, the register type R, kLanes, Zero, Set1, Load
// and Store (unaligned), Mul and Add, and kHasTranspose; when that is true,
// Transpose (a kLanes x kLanes block held in kLanes registers), which the
// gemv kernel needs and the gemm packing uses. The traits types have
// internal linkage in their units, so the instances never mix.
//
// Exactness: each output keeps one accumulator lane of its own; the lanes
// take their products in ascending k, starting from 0, with one rounded
// multiply and one rounded add per term, then c = beta * C and
// C = c + alpha * t, as the plain loops do. Lanes that belong to no output
// (panel padding) compute on zeros and are never stored.
//
// Included only by the kernel units, after their system headers.
#ifndef MATRIX_FAST_GEMM_KERNELS_INL_H_
#define MATRIX_FAST_GEMM_KERNELS_INL_H_

#include <cstddef>

#include "matrix/fast_gemm-internal.h"

namespace zelvar {
namespace fast_gemm_internal {

// Gemm with lanes over output columns. B is packed, one panel of NR = NV *
// kLanes columns at a time, as K rows of NR elements (zero padded); each
// panel is then swept by register blocks of MR output rows.
template <class V, int MR, int NV>
struct GemmKernel {
  using T = typename V::T;
  using R = typename V::R;
  static constexpr int L = V::kLanes;
  static constexpr int NR = NV * L;
  static_assert(NR <= kMaxPanelWidth, "panel wider than the packing buffer");

  // Packs columns j0 ... j0 + nr - 1 of op(B) into pack[k * NR + jj].
  static void Pack(const GemmArgs<T>& g, int K, int j0, int nr, T* pack) {
    const std::ptrdiff_t bs = g.b_stride;
    if (g.trans_b == kaldi::kNoTrans) {
      for (int k = 0; k < K; ++k) {
        const T* src = g.B + k * bs + j0;
        T* dst = pack + static_cast<std::ptrdiff_t>(k) * NR;
        int jj = 0;
        if (nr == NR) {
          for (int v = 0; v < NV; ++v) V::Store(dst + v * L, V::Load(src + v * L));
          continue;
        }
        for (; jj < nr; ++jj) dst[jj] = src[jj];
        for (; jj < NR; ++jj) dst[jj] = T(0);
      }
      return;
    }
    // op(B)(k, j) = B(j, k): column j0 + jj of op(B) is row j0 + jj of B.
    if constexpr (V::kHasTranspose) {
      if (nr == NR) {
        PackTransposedFull(g, K, j0, pack);
        return;
      }
    }
    // Blocks of 4 source rows keep four read streams and whole-line writes.
    int jj = 0;
    for (; jj + 4 <= nr; jj += 4) {
      const T* s0 = g.B + (j0 + jj) * bs;
      const T* s1 = s0 + bs;
      const T* s2 = s1 + bs;
      const T* s3 = s2 + bs;
      T* dst = pack + jj;
      for (int k = 0; k < K; ++k) {
        dst[0] = s0[k];
        dst[1] = s1[k];
        dst[2] = s2[k];
        dst[3] = s3[k];
        dst += NR;
      }
    }
    for (; jj < nr; ++jj) {
      const T* src = g.B + (j0 + jj) * bs;
      for (int k = 0; k < K; ++k) pack[static_cast<std::ptrdiff_t>(k) * NR + jj] = src[k];
    }
    if (nr < NR) {
      for (int k = 0; k < K; ++k) {
        T* dst = pack + static_cast<std::ptrdiff_t>(k) * NR;
        for (int z = nr; z < NR; ++z) dst[z] = T(0);
      }
    }
  }

  // A whole panel of the transposed B: blocks of L x L elements are
  // transposed in registers.
  static void PackTransposedFull(const GemmArgs<T>& g, int K, int j0, T* pack) {
    const std::ptrdiff_t bs = g.b_stride;
    int k = 0;
    for (; k + L <= K; k += L) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        R r[L];
        const T* src = g.B + (j0 + v * L) * bs + k;
#pragma GCC unroll 16
        for (int l = 0; l < L; ++l) r[l] = V::Load(src + l * bs);
        V::Transpose(r);
        T* dst = pack + static_cast<std::ptrdiff_t>(k) * NR + v * L;
#pragma GCC unroll 16
        for (int m = 0; m < L; ++m) V::Store(dst + m * NR, r[m]);
      }
    }
    for (; k < K; ++k) {
      T* dst = pack + static_cast<std::ptrdiff_t>(k) * NR;
      for (int jj = 0; jj < NR; ++jj) dst[jj] = g.B[(j0 + jj) * bs + k];
    }
  }

  // Writes C(r, j) <- beta * C(r, j) + alpha * t for the rows of one block;
  // a narrower panel goes element by element through the same operations.
  template <int M>
  static void Store(const R (&acc)[M][NV], T alpha, T beta, T* C,
                    std::ptrdiff_t cs, int nr) {
    if (nr == NR) {
      const R va = V::Set1(alpha), vb = V::Set1(beta);
#pragma GCC unroll 16
      for (int r = 0; r < M; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
          T* c = C + r * cs + v * L;
          const R cv = V::Mul(vb, V::Load(c));
          V::Store(c, V::Add(cv, V::Mul(va, acc[r][v])));
        }
      }
      return;
    }
    T t[NR];
    for (int r = 0; r < M; ++r) {
      for (int v = 0; v < NV; ++v) V::Store(t + v * L, acc[r][v]);
      T* c_row = C + r * cs;
      for (int j = 0; j < nr; ++j) {
        const T c = beta * c_row[j];
        c_row[j] = c + alpha * t[j];
      }
    }
  }

  // One block of M rows (M <= MR) against the packed panel. With kTransA the
  // M rows of op(A) are adjacent columns of A (element (r, k) at
  // A0[k * as + r]); otherwise they are rows of A (A0[r * as + k]).
  template <int M, bool kTransA>
  static void Block(int K, const T* A0, std::ptrdiff_t as, const T* pack,
                    T alpha, T beta, T* C, std::ptrdiff_t cs, int nr) {
    R acc[M][NV];
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = V::Zero();
    }
    const T* a[M];
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) a[r] = kTransA ? A0 + r : A0 + r * as;
    const T* pb = pack;
    for (int k = 0; k < K; ++k) {
      R b[NV];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) b[v] = V::Load(pb + v * L);
      pb += NR;
      const std::ptrdiff_t ka = kTransA ? k * as : k;
#pragma GCC unroll 16
      for (int r = 0; r < M; ++r) {
        const R x = V::Set1(a[r][ka]);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = V::Add(acc[r][v], V::Mul(b[v], x));
      }
    }
    Store<M>(acc, alpha, beta, C, cs, nr);
  }

  // The rows left over after the whole blocks: one block of exactly `rows`.
  template <int M, bool kTransA>
  static void TailBlock(int rows, int K, const T* A0, std::ptrdiff_t as,
                        const T* pack, T alpha, T beta, T* C,
                        std::ptrdiff_t cs, int nr) {
    if constexpr (M > 0) {
      if (rows == M) {
        Block<M, kTransA>(K, A0, as, pack, alpha, beta, C, cs, nr);
      } else {
        TailBlock<M - 1, kTransA>(rows, K, A0, as, pack, alpha, beta, C, cs,
                                  nr);
      }
    }
  }

  // With `panels` null each panel of op(B) is packed into `pack` before it
  // is used; otherwise `panels` holds every panel as PackAll wrote them.
  template <bool kTransA>
  static void RunPanels(const GemmArgs<T>& g, T* pack, const T* panels) {
    const int K = kTransA ? g.a_rows : g.a_cols;
    const int M = g.c_rows, N = g.c_cols;
    const std::ptrdiff_t as = g.a_stride, cs = g.c_stride;
    // Row i of op(A) starts at A + i * as (rows) or A + i (columns).
    const std::ptrdiff_t row_step = kTransA ? 1 : as;
    for (int j0 = 0; j0 < N; j0 += NR) {
      const int nr = N - j0 < NR ? N - j0 : NR;
      const T* panel = pack;
      if (panels == nullptr) {
        Pack(g, K, j0, nr, pack);
      } else {
        panel = panels + static_cast<std::ptrdiff_t>(j0) * K;
      }
      int i0 = 0;
      for (; i0 + MR <= M; i0 += MR) {
        Block<MR, kTransA>(K, g.A + i0 * row_step, as, panel, g.alpha, g.beta,
                           g.C + i0 * cs + j0, cs, nr);
      }
      if (i0 < M) {
        TailBlock<MR - 1, kTransA>(M - i0, K, g.A + i0 * row_step, as, panel,
                                   g.alpha, g.beta, g.C + i0 * cs + j0, cs,
                                   nr);
      }
    }
  }

  static void Run(const GemmArgs<T>& g, T* pack, const T* panels = nullptr) {
    if (g.c_rows <= 0 || g.c_cols <= 0) return;
    if (g.trans_a == kaldi::kNoTrans) {
      RunPanels<false>(g, pack, panels);
    } else {
      RunPanels<true>(g, pack, panels);
    }
  }

  // Every panel of op(B) (K = g.a_cols rows, g.c_cols columns), one after
  // the other: panel p, of columns p * NR ..., at panels + p * NR * K. The
  // product over them reads exactly what Run packs for itself.
  static void PackAll(const GemmArgs<T>& g, T* panels) {
    const int K = g.a_cols, N = g.c_cols;
    for (int j0 = 0; j0 < N; j0 += NR) {
      const int nr = N - j0 < NR ? N - j0 : NR;
      Pack(g, K, j0, nr, panels + static_cast<std::ptrdiff_t>(j0) * K);
    }
  }
};

// Gemv. With kTrans the outputs are the columns of A, so lanes run along
// A's rows; with kNoTrans they are A's rows, and blocks of kLanes rows are
// transposed in registers so that lanes again run over outputs.
template <class V>
struct GemvKernel {
  using T = typename V::T;
  using R = typename V::R;
  static constexpr int L = V::kLanes;

  // y_i <- alpha * t_i + (beta * y_i) for `n` outputs whose sums are in t.
  static void Finish(const T* t, int n, T alpha, T beta, T* y,
                     std::ptrdiff_t incy) {
    for (int i = 0; i < n; ++i) {
      T& yi = y[i * incy];
      const T c = beta * yi;
      yi = alpha * t[i] + c;
    }
  }

  // Outputs i0 ... i0 + NV * L - 1 of op(A) = A^T (columns of A).
  template <int NV>
  static void ColumnBlock(const GemvArgs<T>& g, int i0) {
    const std::ptrdiff_t as = g.a_stride, incx = g.incx;
    R acc[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = V::Zero();
    const T* a = g.A + i0;
    for (int k = 0; k < g.a_rows; ++k) {
      const R x = V::Set1(g.x[k * incx]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[v] = V::Add(acc[v], V::Mul(x, V::Load(a + v * L)));
      a += as;
    }
    T t[NV * L];
    for (int v = 0; v < NV; ++v) V::Store(t + v * L, acc[v]);
    Finish(t, NV * L, g.alpha, g.beta, g.y + i0 * static_cast<std::ptrdiff_t>(g.incy), g.incy);
  }

  static void RunTrans(const GemvArgs<T>& g) {
    const int n = g.a_cols;
    int i0 = 0;
    for (; i0 + 8 * L <= n; i0 += 8 * L) ColumnBlock<8>(g, i0);
    for (; i0 + L <= n; i0 += L) ColumnBlock<1>(g, i0);
    // The last columns one by one, in the plain loop's order.
    const std::ptrdiff_t as = g.a_stride, incx = g.incx;
    for (; i0 < n; ++i0) {
      T t = 0;
      for (int k = 0; k < g.a_rows; ++k) t = t + g.x[k * incx] * g.A[k * as + i0];
      Finish(&t, 1, g.alpha, g.beta, g.y + i0 * static_cast<std::ptrdiff_t>(g.incy), g.incy);
    }
  }

  // x_k ... x_{k+L-1} as one register.
  static R LoadX(const GemvArgs<T>& g, int k) {
    if (g.incx == 1) return V::Load(g.x + k);
    T t[L];
    for (int m = 0; m < L; ++m) t[m] = g.x[static_cast<std::ptrdiff_t>(k + m) * g.incx];
    return V::Load(t);
  }

  // Terms k ... k + L - 1 of the L rows starting at `rows`: the products
  // x_{k+m} * A(l, k+m) are formed row-wise (the same rounded values as one
  // at a time), transposed so that lane l holds row l, then added to the
  // row sums in ascending m.
  static void Chunk(const T* rows, std::ptrdiff_t as, int k, R xv, R& acc) {
    R p[L];
#pragma GCC unroll 16
    for (int l = 0; l < L; ++l) p[l] = V::Mul(xv, V::Load(rows + l * as + k));
    V::Transpose(p);
#pragma GCC unroll 16
    for (int m = 0; m < L; ++m) acc = V::Add(acc, p[m]);
  }

  // Outputs (rows of A) i0 ... i0 + G * L - 1: G groups of L rows, each
  // group one accumulator, so G independent chains of adds. Two chunks per
  // group at a time use whole cache lines of a row before the next group's
  // rows (which, at a stride of 4 KiB, share the same cache sets) come in.
  template <int G>
  static void RowBlock(const GemvArgs<T>& g, int i0) {
    const std::ptrdiff_t as = g.a_stride, incx = g.incx;
    const int K = g.a_cols;
    R acc[G];
#pragma GCC unroll 8
    for (int q = 0; q < G; ++q) acc[q] = V::Zero();
    const T* a0 = g.A + i0 * as;
    int k = 0;
    for (; k + 2 * L <= K; k += 2 * L) {
      const R x0 = LoadX(g, k), x1 = LoadX(g, k + L);
#pragma GCC unroll 8
      for (int q = 0; q < G; ++q) {
        Chunk(a0 + q * L * as, as, k, x0, acc[q]);
        Chunk(a0 + q * L * as, as, k + L, x1, acc[q]);
      }
    }
    for (; k + L <= K; k += L) {
      const R x0 = LoadX(g, k);
#pragma GCC unroll 8
      for (int q = 0; q < G; ++q) Chunk(a0 + q * L * as, as, k, x0, acc[q]);
    }
    T t[G * L];
    for (int q = 0; q < G; ++q) V::Store(t + q * L, acc[q]);
    // The last K % L terms of each row, still in ascending k.
    for (; k < K; ++k) {
      const T xk = g.x[k * incx];
      for (int r = 0; r < G * L; ++r) t[r] = t[r] + xk * a0[r * as + k];
    }
    Finish(t, G * L, g.alpha, g.beta, g.y + i0 * static_cast<std::ptrdiff_t>(g.incy), g.incy);
  }

  static void RunNoTrans(const GemvArgs<T>& g) {
    const int n = g.a_rows;
    int i0 = 0;
    // Rows a multiple of 4 KiB apart fall into the same cache sets; two
    // groups of them at a time run at half the speed of one.
    const bool aliasing = (g.a_stride * sizeof(T)) % 4096 == 0;
    if (!aliasing) {
      for (; i0 + 2 * L <= n; i0 += 2 * L) RowBlock<2>(g, i0);
    }
    for (; i0 + L <= n; i0 += L) RowBlock<1>(g, i0);
    const std::ptrdiff_t as = g.a_stride, incx = g.incx;
    for (; i0 < n; ++i0) {
      T t = 0;
      for (int k = 0; k < g.a_cols; ++k) t = t + g.x[k * incx] * g.A[i0 * as + k];
      Finish(&t, 1, g.alpha, g.beta, g.y + i0 * static_cast<std::ptrdiff_t>(g.incy), g.incy);
    }
  }

  static void Run(const GemvArgs<T>& g) {
    if (g.trans == kaldi::kNoTrans) {
      RunNoTrans(g);
    } else {
      RunTrans(g);
    }
  }
};

}  // namespace fast_gemm_internal
}  // namespace zelvar

#endif  // MATRIX_FAST_GEMM_KERNELS_INL_H_
