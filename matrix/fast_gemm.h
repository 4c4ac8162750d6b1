// Fast float and double matrix products for zelvar::FastBlas::gemm and
// zelvar::FastBlas::gemv. They compute exactly what the plain loops compute:
// every output's sum runs over k in ascending order from 0, each product and
// each sum is rounded on its own (no fused multiply-add), and beta multiplies
// even when it is 0. Speed comes from working on many independent outputs
// at once: SIMD lanes run over output columns (gemm, gemv with kTrans) or
// output rows (gemv with kNoTrans), and the B operand of gemm is packed into
// column panels in a per-thread buffer that is reused from call to call.
//
//   zelvar::fast_gemm::Gemm<float>(1.0f, kaldi::kNoTrans, in, rows, in_dim,
//                                  in_stride, kaldi::kTrans, W, w_stride,
//                                  1.0f, out, rows, out_dim, out_stride);
//
// The kernels are single-threaded. AVX2 is the baseline; an AVX-512 gemm is
// chosen at run time on processors that have it. Operands need no alignment.
#ifndef MATRIX_FAST_GEMM_H_
#define MATRIX_FAST_GEMM_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "matrix/matrix-common.h"

namespace zelvar {
namespace fast_gemm {

// The instruction sets a kernel can be built for.
enum class Isa {
  kReference,  // the plain loops
  kAvx2,
  kAvx512,
};

// True when the processor can run kernels of `isa`.
bool IsaSupported(Isa isa);

// The instruction set that Gemm and Gemv use on this processor.
Isa ActiveIsa();

// "reference", "avx2" or "avx512".
const char* IsaName(Isa isa);

// C <- beta * C + alpha * op(A) * op(B), with the arguments of
// FastBlas::gemm: A stored a_rows x a_cols, B stored K x c_cols (kNoTrans)
// or c_cols x K (kTrans), K being op(A)'s column count. C must not overlap A
// or B. T is float or double.
template <typename T>
void Gemm(T alpha, kaldi::MatrixTransposeType trans_a, const T* A, int a_rows,
          int a_cols, int a_stride, kaldi::MatrixTransposeType trans_b,
          const T* B, int b_stride, T beta, T* C, int c_rows, int c_cols,
          int c_stride);

// The same product on the kernels of a given instruction set, which must be
// supported (tests use it to check every path on the processors they run on).
template <typename T>
void GemmWith(Isa isa, T alpha, kaldi::MatrixTransposeType trans_a,
              const T* A, int a_rows, int a_cols, int a_stride,
              kaldi::MatrixTransposeType trans_b, const T* B, int b_stride,
              T beta, T* C, int c_rows, int c_cols, int c_stride);

// A constant op(B) packed once into the column panels that Gemm would pack
// from it on every call, for an operand (a layer's weights) used by many
// products. GemmPacked over it gives every element bit for bit what Gemm
// gives over B: the same panels, the same kernel, the same order of terms.
// The panels belong to the instruction set they were packed for.
template <typename T>
class PackedOperand {
 public:
  // op(B) of k rows and n columns: B stored k x n (kNoTrans) or n x k
  // (kTrans) with row stride b_stride. Packed for `isa` (which must be
  // supported), by default the one Gemm uses.
  PackedOperand(kaldi::MatrixTransposeType trans_b, const T* B, int k, int n,
                int b_stride);
  PackedOperand(Isa isa, kaldi::MatrixTransposeType trans_b, const T* B,
                int k, int n, int b_stride);

  int rows() const { return k_; }
  int cols() const { return n_; }
  Isa isa() const { return isa_; }
  // Memory the panels take, in bytes.
  std::size_t bytes() const { return panels_.size() * sizeof(T); }
  const T* panels() const { return panels_.data(); }

 private:
  Isa isa_;
  int k_, n_;
  std::vector<T> panels_;
};

// C <- beta * C + alpha * op(A) * op(B) with op(B) packed: as Gemm, with
// op(A) of b.rows() columns and C of b.cols() columns.
template <typename T>
void GemmPacked(T alpha, kaldi::MatrixTransposeType trans_a, const T* A,
                int a_rows, int a_cols, int a_stride,
                const PackedOperand<T>& b, T beta, T* C, int c_rows,
                int c_cols, int c_stride);

// The packed form of a constant matrix that its owner keeps beside it (a
// network layer's weights): made on first use and then shared by every
// thread that multiplies by it. Get may be called by many threads at once;
// Reset, which the owner calls whenever it changes the matrix, may not run
// beside Get. A copy starts empty, so a copied layer packs its own weights.
template <typename T>
class LazyPackedOperand {
 public:
  LazyPackedOperand() = default;
  LazyPackedOperand(const LazyPackedOperand&) {}
  LazyPackedOperand& operator=(const LazyPackedOperand&) {
    Reset();
    return *this;
  }

  // op(B) packed, B as for PackedOperand. Made by the first caller; a later
  // call with another address or shape (the owner reallocated the matrix)
  // packs again.
  const PackedOperand<T>& Get(kaldi::MatrixTransposeType trans_b, const T* B,
                              int k, int n, int b_stride) const;
  // Forgets the packed form.
  void Reset();
  // Memory of the packed form now held, in bytes (0 before first use).
  std::size_t bytes() const;

 private:
  struct Entry {
    const T* source;
    kaldi::MatrixTransposeType trans;
    int stride;
    PackedOperand<T> packed;
  };

  mutable std::mutex mutex_;
  mutable std::atomic<const Entry*> current_{nullptr};
  // Every form made since the last Reset: one that a reader may still be
  // using stays alive until then.
  mutable std::vector<std::unique_ptr<Entry>> entries_;
};

// y <- beta * y + alpha * op(A) * x, with the arguments of FastBlas::gemv
// (without its trailing flag). y must not overlap A or x.
template <typename T>
void Gemv(kaldi::MatrixTransposeType trans, int a_rows, int a_cols, T alpha,
          const T* A, int a_stride, const T* x, int incx, T beta, T* y,
          int incy);

template <typename T>
void GemvWith(Isa isa, kaldi::MatrixTransposeType trans, int a_rows,
              int a_cols, T alpha, const T* A, int a_stride, const T* x,
              int incx, T beta, T* y, int incy);

}  // namespace fast_gemm
}  // namespace zelvar

#endif  // MATRIX_FAST_GEMM_H_
