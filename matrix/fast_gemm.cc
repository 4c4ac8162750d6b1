// Dispatch of the fast products: the plain loops (the reference every kernel
// must match bit for bit), the choice of instruction set at run time and the
// per-thread packing buffers.

#include "matrix/fast_gemm.h"

#include <cstddef>
#include <vector>

#include "base/log_lite.h"
#include "matrix/fast_gemm-internal.h"

namespace zelvar {
namespace fast_gemm {

namespace {

using fast_gemm_internal::GemmArgs;
using fast_gemm_internal::GemvArgs;

// The plain product: for each C(i, j), c <- beta * C(i, j) (written back),
// t summed from 0 over k of op(B)(k, j) * op(A)(i, k), C(i, j) <- c + alpha t.
template <typename T>
void GemmPlain(const GemmArgs<T>& g) {
  // K is the length of each sum, the column count of op(A). For A stored 4 x 3, kNoTrans gives K =
  // 3 and kTrans gives K = 4.
  const int K = g.trans_a == kaldi::kNoTrans ? g.a_cols : g.a_rows;
  // op(A)(i, k) = A[i * ai + k * ak]; op(B)(k, j) = B[k * bk + j * bj].
  const std::ptrdiff_t ai = g.trans_a == kaldi::kNoTrans ? g.a_stride : 1;
  const std::ptrdiff_t ak = g.trans_a == kaldi::kNoTrans ? 1 : g.a_stride;
  const std::ptrdiff_t bk = g.trans_b == kaldi::kNoTrans ? g.b_stride : 1;
  const std::ptrdiff_t bj = g.trans_b == kaldi::kNoTrans ? 1 : g.b_stride;
  for (int i = 0; i < g.c_rows; ++i) {
    // The row index is widened before the multiplication, so a large matrix cannot overflow int
    // here. The ptrdiff_t strides above do the same for A and B.
    T* c_row = g.C + static_cast<std::ptrdiff_t>(i) * g.c_stride;
    const T* a_row = g.A + i * ai;
    for (int j = 0; j < g.c_cols; ++j) {
      // There is no shortcut for beta == 0: a NaN or infinity already in C becomes NaN and stays
      // in the result, and a SIMD kernel has to reproduce that.
      const T c = g.beta * c_row[j];
      c_row[j] = c;
      const T* b_col = g.B + j * bj;
      T t = 0;
      // With K == 0 the loop does not run, t stays 0, and C still gets beta * C + alpha * 0.
      for (int k = 0; k < K; ++k) t = t + b_col[k * bk] * a_row[k * ak];
      c_row[j] = c + g.alpha * t;
    }
  }
}

// The plain matrix-vector product: for each output i, c <- beta * y_i
// (written back), t summed from 0 over k of x_k * op(A)(i, k), then
// y_i <- alpha * t + c.
template <typename T>
void GemvPlain(const GemvArgs<T>& g) {
  const bool no_trans = g.trans == kaldi::kNoTrans;
  // kNoTrans gives one output per stored row of A, kTrans one per stored column; `len` is the
  // other dimension, the number of terms in each sum.
  const int out = no_trans ? g.a_rows : g.a_cols;
  const int len = no_trans ? g.a_cols : g.a_rows;
  const std::ptrdiff_t ai = no_trans ? g.a_stride : 1;
  const std::ptrdiff_t ak = no_trans ? 1 : g.a_stride;
  // Increments may be negative: x and y then point at element 0, and later elements lie at lower
  // addresses.
  const std::ptrdiff_t incx = g.incx, incy = g.incy;
  for (int i = 0; i < out; ++i) {
    T& yi = g.y[i * incy];
    const T c = g.beta * yi;
    yi = c;
    const T* a = g.A + i * ai;
    T t = 0;
    for (int k = 0; k < len; ++k) t = t + g.x[k * incx] * a[k * ak];
    yi = g.alpha * t + c;
  }
}

// The packing buffer of this thread, at least `n` elements; it only grows.
template <typename T>
T* PackBuffer(std::size_t n) {
  // There is one buffer per thread and per T, so float and double calls do not share one. A later,
  // larger request on the same thread may move the storage, so the pointer must not be kept across
  // calls.
  thread_local std::vector<T> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// Tests the widest set first, because a processor with AVX-512F also reports AVX2 and would
// otherwise stop at the narrower kernels.
Isa DetectIsa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kReference;
}

// Common path of Gemm and GemmWith. An empty C goes to the plain loops, which then do nothing, so
// the SIMD kernels are entered with at least one row and one column. The caller must have made
// sure that the processor can run `isa`.
template <typename T>
void RunGemm(Isa isa, const GemmArgs<T>& g) {
  if (isa == Isa::kReference || g.c_rows <= 0 || g.c_cols <= 0) {
    GemmPlain(g);
    return;
  }
  const int K = g.trans_a == kaldi::kNoTrans ? g.a_cols : g.a_rows;
  // Room for K rows of kMaxPanelWidth elements. K == 0 still asks for one row, so the kernel gets
  // a real pointer. The multiplication is done in size_t to stay clear of int overflow.
  const std::size_t need =
      static_cast<std::size_t>(K > 0 ? K : 1) * fast_gemm_internal::kMaxPanelWidth;
  T* pack = PackBuffer<T>(need);
  if (isa == Isa::kAvx512) {
    fast_gemm_internal::GemmAvx512(g, pack);
  } else {
    fast_gemm_internal::GemmAvx2(g, pack);
  }
}

// gemv has no AVX-512 instance: kAvx512 runs the AVX2 kernel too, which works because such
// processors also have AVX2.
template <typename T>
void RunGemv(Isa isa, const GemvArgs<T>& g) {
  if (isa == Isa::kReference) {
    GemvPlain(g);
  } else {
    fast_gemm_internal::GemvAvx2(g);
  }
}

}  // namespace

// Answers from the detected set instead of asking the processor again. The sets are nested: when
// kAvx512 is active, kAvx2 and kReference are supported as well.
bool IsaSupported(Isa isa) {
  switch (isa) {
    case Isa::kReference:
      return true;
    case Isa::kAvx2:
      return ActiveIsa() != Isa::kReference;
    case Isa::kAvx512:
      return ActiveIsa() == Isa::kAvx512;
  }
  // Reached for a value that is none of the enumerators, for example one made by a cast.
  return false;
}

// Detection runs once, on the first call. Initialization of a function-local static is
// thread-safe, so threads may race to be first.
Isa ActiveIsa() {
  static const Isa isa = DetectIsa();
  return isa;
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kReference:
      return "reference";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
  }
  return "unknown";
}

template <typename T>
void Gemm(T alpha, kaldi::MatrixTransposeType trans_a, const T* A, int a_rows,
          int a_cols, int a_stride, kaldi::MatrixTransposeType trans_b,
          const T* B, int b_stride, T beta, T* C, int c_rows, int c_cols,
          int c_stride) {
  // The braces fill GemmArgs by position, so the order here must follow its fields. No support
  // check is needed, since ActiveIsa names a set the processor reported.
  RunGemm<T>(ActiveIsa(), {alpha, trans_a, A, a_rows, a_cols, a_stride,
                           trans_b, B, b_stride, beta, C, c_rows, c_cols,
                           c_stride});
}

template <typename T>
void GemmWith(Isa isa, T alpha, kaldi::MatrixTransposeType trans_a,
              const T* A, int a_rows, int a_cols, int a_stride,
              kaldi::MatrixTransposeType trans_b, const T* B, int b_stride,
              T beta, T* C, int c_rows, int c_cols, int c_stride) {
  // Stops the process with a message before a kernel could hit an illegal instruction.
  CHECK(IsaSupported(isa)) << "the processor cannot run " << IsaName(isa)
                           << " kernels";
  RunGemm<T>(isa, {alpha, trans_a, A, a_rows, a_cols, a_stride, trans_b, B,
                   b_stride, beta, C, c_rows, c_cols, c_stride});
}

template <typename T>
void Gemv(kaldi::MatrixTransposeType trans, int a_rows, int a_cols, T alpha,
          const T* A, int a_stride, const T* x, int incx, T beta, T* y,
          int incy) {
  RunGemv<T>(ActiveIsa(),
             {trans, a_rows, a_cols, alpha, A, a_stride, x, incx, beta, y, incy});
}

template <typename T>
void GemvWith(Isa isa, kaldi::MatrixTransposeType trans, int a_rows,
              int a_cols, T alpha, const T* A, int a_stride, const T* x,
              int incx, T beta, T* y, int incy) {
  CHECK(IsaSupported(isa)) << "the processor cannot run " << IsaName(isa)
                           << " kernels";
  RunGemv<T>(isa,
             {trans, a_rows, a_cols, alpha, A, a_stride, x, incx, beta, y, incy});
}

namespace {

// The pointer only selects the overload by element type, which lets the PackedOperand template ask
// for its width with a null T*. Any set but kAvx512 gets the AVX2 width, so kReference has to be
// handled before the call.
int PanelWidth(Isa isa, const float* tag) {
  return isa == Isa::kAvx512 ? fast_gemm_internal::PanelWidthAvx512(tag)
                             : fast_gemm_internal::PanelWidthAvx2(tag);
}

int PanelWidth(Isa isa, const double* tag) {
  return isa == Isa::kAvx512 ? fast_gemm_internal::PanelWidthAvx512(tag)
                             : fast_gemm_internal::PanelWidthAvx2(tag);
}

}  // namespace

template <typename T>
PackedOperand<T>::PackedOperand(kaldi::MatrixTransposeType trans_b,
                                const T* B, int k, int n, int b_stride)
    : PackedOperand(ActiveIsa(), trans_b, B, k, n, b_stride) {}

// Negative sizes are clamped to 0. An empty operand keeps its shape but allocates no panels, so
// bytes() is 0. B is read here and not kept, so later changes to it do not reach the panels.
template <typename T>
PackedOperand<T>::PackedOperand(Isa isa, kaldi::MatrixTransposeType trans_b,
                                const T* B, int k, int n, int b_stride)
    : isa_(isa), k_(k > 0 ? k : 0), n_(n > 0 ? n : 0) {
  CHECK(IsaSupported(isa)) << "the processor cannot run " << IsaName(isa)
                           << " kernels";
  if (k_ == 0 || n_ == 0) return;
  const std::ptrdiff_t bk = trans_b == kaldi::kNoTrans ? b_stride : 1;
  const std::ptrdiff_t bj = trans_b == kaldi::kNoTrans ? 1 : b_stride;
  if (isa == Isa::kReference) {
    // The plain loops read op(B) stored k x n.
    panels_.resize(static_cast<std::size_t>(k_) * n_);
    for (int kk = 0; kk < k_; ++kk) {
      for (int j = 0; j < n_; ++j) {
        panels_[static_cast<std::size_t>(kk) * n_ + j] = B[kk * bk + j * bj];
      }
    }
    return;
  }
  const int width = PanelWidth(isa, static_cast<const T*>(nullptr));
  // Columns are rounded up to whole panels: with width 16, n = 50 gives (50 + 15) / 16 * 16 = 64.
  // The allocation covers the unused columns of the last panel.
  const std::size_t padded = (static_cast<std::size_t>(n_) + width - 1) /
                             width * width;
  panels_.resize(padded * k_);
  // Describes just op(B) to the packer: kNoTrans with a_cols = k_ makes K equal k_, and c_cols =
  // n_ gives the column count. A and C are null because packing has no use for them.
  const GemmArgs<T> g{T(1),  kaldi::kNoTrans, nullptr, 0,    k_, 0, trans_b,
                      B,     b_stride,        T(0),    nullptr, 0, n_, 0};
  if (isa == Isa::kAvx512) {
    fast_gemm_internal::PackAvx512(g, panels_.data());
  } else {
    fast_gemm_internal::PackAvx2(g, panels_.data());
  }
}

template <typename T>
void GemmPacked(T alpha, kaldi::MatrixTransposeType trans_a, const T* A,
                int a_rows, int a_cols, int a_stride,
                const PackedOperand<T>& b, T beta, T* C, int c_rows,
                int c_cols, int c_stride) {
  const int k = trans_a == kaldi::kNoTrans ? a_cols : a_rows;
  // A mismatch would make the kernel read outside the panels or lay them out wrongly. The check
  // precedes the empty-C return, so a wrong shape is refused even when C has no rows.
  CHECK(k == b.rows() && c_cols == b.cols())
      << "packed product: op(A) has " << k << " columns and C " << c_cols
      << ", the packed operand is " << b.rows() << " x " << b.cols();
  if (c_rows <= 0 || c_cols <= 0) return;
  GemmArgs<T> g{alpha, trans_a, A, a_rows, a_cols, a_stride, kaldi::kNoTrans,
                nullptr, 0, beta, C, c_rows, c_cols, c_stride};
  // The set recorded in the operand decides, not ActiveIsa, because panel width and layout differ
  // between the kernels.
  switch (b.isa()) {
    case Isa::kReference:
      // For kReference the panels are a dense k x n copy of op(B), already transposed if needed.
      // It is therefore read as kNoTrans with a stride of n.
      g.B = b.panels();
      g.b_stride = b.cols();
      GemmPlain(g);
      return;
    case Isa::kAvx2:
      fast_gemm_internal::GemmPackedAvx2(g, b.panels());
      return;
    case Isa::kAvx512:
      fast_gemm_internal::GemmPackedAvx512(g, b.panels());
      return;
  }
}

// Double-checked lookup: the usual call costs one atomic load, and the mutex is taken when nothing
// matching is published. The returned reference stays valid until Reset or destruction.
template <typename T>
const PackedOperand<T>& LazyPackedOperand<T>::Get(
    kaldi::MatrixTransposeType trans_b, const T* B, int k, int n,
    int b_stride) const {
  // Compares address, layout and shape, not values. Weights changed in place still match, which is
  // why their owner has to call Reset.
  auto matches = [&](const Entry* e) {
    return e != nullptr && e->source == B && e->trans == trans_b &&
           e->stride == b_stride && e->packed.rows() == k &&
           e->packed.cols() == n;
  };
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // finished panels.
  const Entry* entry = current_.load(std::memory_order_acquire);
  if (matches(entry)) return entry->packed;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have packed the same matrix while this one waited. Relaxed order is enough,
  // since stores to current_ are made under this mutex.
  entry = current_.load(std::memory_order_relaxed);
  if (matches(entry)) return entry->packed;
  // Earlier entries stay in place because other threads may still multiply by them. Each entry has
  // its own allocation, so growth of the vector does not move it.
  entries_.emplace_back(
      new Entry{B, trans_b, b_stride, PackedOperand<T>(trans_b, B, k, n, b_stride)});
  current_.store(entries_.back().get(), std::memory_order_release);
  return entries_.back()->packed;
}

template <typename T>
void LazyPackedOperand<T>::Reset() {
  // The pointer is cleared before the entries are freed. References handed out by Get end here.
  std::lock_guard<std::mutex> lock(mutex_);
  current_.store(nullptr, std::memory_order_release);
  entries_.clear();
}

template <typename T>
std::size_t LazyPackedOperand<T>::bytes() const {
  // Counts the current form, not older ones that are still kept in entries_.
  const Entry* entry = current_.load(std::memory_order_acquire);
  return entry != nullptr ? entry->packed.bytes() : 0;
}

// The template bodies live in this .cc, so other units can link just the types instantiated here
// and below: float and double.
template class PackedOperand<float>;
template class PackedOperand<double>;
template class LazyPackedOperand<float>;
template class LazyPackedOperand<double>;

#define ZELVAR_FAST_GEMM(T)                                                    \
  template void Gemm<T>(T, kaldi::MatrixTransposeType, const T*, int, int,     \
                        int, kaldi::MatrixTransposeType, const T*, int, T, T*, \
                        int, int, int);                                        \
  template void GemmWith<T>(Isa, T, kaldi::MatrixTransposeType, const T*, int, \
                            int, int, kaldi::MatrixTransposeType, const T*,    \
                            int, T, T*, int, int, int);                        \
  template void Gemv<T>(kaldi::MatrixTransposeType, int, int, T, const T*,     \
                        int, const T*, int, T, T*, int);                       \
  template void GemvWith<T>(Isa, kaldi::MatrixTransposeType, int, int, T,      \
                            const T*, int, const T*, int, T, T*, int);         \
  template void GemmPacked<T>(T, kaldi::MatrixTransposeType, const T*, int,    \
                              int, int, const PackedOperand<T>&, T, T*, int,   \
                              int, int);

ZELVAR_FAST_GEMM(float)
ZELVAR_FAST_GEMM(double)

#undef ZELVAR_FAST_GEMM

}  // namespace fast_gemm
}  // namespace zelvar
