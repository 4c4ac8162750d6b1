/*
 * Holds the engine's numeric kernels and the tensor-level matrix products built on them. The
 * typical vector kernel handles blocks of eight in AVX registers, then repeats the formula in a
 * scalar loop for the last n mod 8 elements. Tensor products check types and shapes, choose dense
 * or sparse and float or int8, and call the backend; int8 products land in a per-thread int32
 * buffer and are scaled back to float into C. Backends in turn call the additions defined here, so
 * a change to those reaches them too.
 */
#include "nimra/math/math.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "matrix/fast_matrix.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/dispatch.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

// ---------------------------------------------------------------------------
// Eight lanes of float or int32. Integer sums wrap around (done in unsigned
// arithmetic in the scalar path, as the vector instructions do).
template <typename T>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m256;
  static V Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V Set1(float s) { return _mm256_set1_ps(s); }
  static V Add(V a, V b) { return _mm256_add_ps(a, b); }
  static float Add(float a, float b) { return a + b; }
};

template <>
struct Lanes<int32_t> {
  using V = __m256i;
  static V Load(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(int32_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static V Set1(int32_t s) { return _mm256_set1_epi32(s); }
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static int32_t Add(int32_t a, int32_t b) {
    // The casts through uint32_t keep overflow defined, since signed overflow is undefined in C++:
    // 2147483647 + 1 gives -2147483648, as in the vector add.
    return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                static_cast<uint32_t>(b));
  }
};

// Goes through Lanes, so it serves float and int32_t alike; SubOp and MulOp below use float
// instructions directly and fit float only.
struct AddOp {
  template <typename T, typename V>
  static V Vec(V a, V b) {
    return Lanes<T>::Add(a, b);
  }
  template <typename T>
  static T Scalar(T a, T b) {
    return Lanes<T>::Add(a, b);
  }
};

struct SubOp {
  template <typename T, typename V>
  static V Vec(V a, V b) {
    return _mm256_sub_ps(a, b);
  }
  template <typename T>
  static T Scalar(T a, T b) {
    return a - b;
  }
};

struct MulOp {
  template <typename T, typename V>
  static V Vec(V a, V b) {
    return _mm256_mul_ps(a, b);
  }
  template <typename T>
  static T Scalar(T a, T b) {
    return a * b;
  }
};

// Operand sources: an array read element by element, or one scalar.
template <typename T>
struct ArrayOperand {
  const T* p;
  typename Lanes<T>::V Vec(int i) const { return Lanes<T>::Load(p + i); }
  T At(int i) const { return p[i]; }
};

template <typename T>
struct ScalarOperand {
  explicit ScalarOperand(T s) : s(s), v(Lanes<T>::Set1(s)) {}
  T s;
  typename Lanes<T>::V v;
  typename Lanes<T>::V Vec(int) const { return v; }
  T At(int) const { return s; }
};

// y[i] = a(i) op b(i), plus the old y[i] when accumulating. Each element is
// loaded before its output is stored, so y may be a or b.
template <typename T, typename Op, typename A, typename B>
void Binary(int n, const A& a, const B& b, T* y, bool accumulate) {
  using L = Lanes<T>;
  // i runs on from the block loop into the tail: with n = 19 the blocks start at 0 and 8, and the
  // tail handles 16, 17 and 18. For n <= 0 neither loop runs.
  int i = 0;
  if (accumulate) {
    for (; i + 8 <= n; i += 8) {
      // y may be exactly an operand, but a y shifted a few elements ahead of one would overwrite
      // input that a later block still has to read.
      typename L::V r = Op::template Vec<T>(a.Vec(i), b.Vec(i));
      L::Store(y + i, L::Add(r, L::Load(y + i)));
    }
    for (; i < n; ++i) y[i] = L::Add(Op::Scalar(a.At(i), b.At(i)), y[i]);
  } else {
    for (; i + 8 <= n; i += 8) {
      L::Store(y + i, Op::template Vec<T>(a.Vec(i), b.Vec(i)));
    }
    for (; i < n; ++i) y[i] = Op::Scalar(a.At(i), b.At(i));
  }
}

// Pairs one vector of cols values with each row of m in turn; the vector is the left operand here
// and the right one in MatrixByVector, which matters for subtraction.
template <typename T, typename Op>
void VectorByMatrix(int rows, int cols, const T* v, const T* m, T* y,
                    bool accumulate) {
  if (cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(r) * cols;
    Binary<T, Op>(cols, ArrayOperand<T>{v}, ArrayOperand<T>{m + at}, y + at,
                  accumulate);
  }
}

template <typename T, typename Op>
void MatrixByVector(int rows, int cols, const T* m, const T* v, T* y,
                    bool accumulate) {
  if (cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(r) * cols;
    Binary<T, Op>(cols, ArrayOperand<T>{m + at}, ArrayOperand<T>{v}, y + at,
                  accumulate);
  }
}

// ---------------------------------------------------------------------------
// Comparisons: a lane mask (all ones where the relation holds) and the scalar
// relation.
template <int kPredicate>
struct FloatRelation {
  static __m256i Vec(__m256 a, __m256 b) {
    return _mm256_castps_si256(_mm256_cmp_ps(a, b, kPredicate));
  }
};

// AVX2 has integer compares for equal and signed greater-than but no others, so the remaining
// relations are built by swapping operands and inverting the mask.
struct IntEqual {
  static __m256i Vec(__m256i a, __m256i b) { return _mm256_cmpeq_epi32(a, b); }
};
struct IntGreater {
  static __m256i Vec(__m256i a, __m256i b) { return _mm256_cmpgt_epi32(a, b); }
};
// The complement of a relation.
template <typename R>
struct IntNot {
  static __m256i Vec(__m256i a, __m256i b) {
    return _mm256_xor_si256(R::Vec(a, b), _mm256_set1_epi32(-1));
  }
};
// The relation with its operands swapped.
template <typename R>
struct IntSwapped {
  static __m256i Vec(__m256i a, __m256i b) { return R::Vec(b, a); }
};

// Ordered compare: NaN on either side gives 0, as == does in the scalar tail. The other ordered
// relations below behave the same.
struct EqualRel {
  using F = FloatRelation<_CMP_EQ_OQ>;
  using I = IntEqual;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a == b;
  }
};
// The unordered predicate makes NaN != x true, matching the C++ operator; an ordered one would
// give different answers in blocks and tail.
struct NotEqualRel {
  using F = FloatRelation<_CMP_NEQ_UQ>;
  using I = IntNot<IntEqual>;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a != b;
  }
};
struct GreaterRel {
  using F = FloatRelation<_CMP_GT_OQ>;
  using I = IntGreater;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a > b;
  }
};
// For integers a >= b is built as not (b > a): with 3 and 3, b > a is false, and the inversion
// gives true.
struct GreaterEqualRel {
  using F = FloatRelation<_CMP_GE_OQ>;
  using I = IntNot<IntSwapped<IntGreater>>;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a >= b;
  }
};
struct LessRel {
  using F = FloatRelation<_CMP_LT_OQ>;
  using I = IntSwapped<IntGreater>;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a < b;
  }
};
// For integers a <= b is the inverse of a > b. That shortcut fails for float, where NaN makes both
// false, so F has a predicate of its own.
struct LessEqualRel {
  using F = FloatRelation<_CMP_LE_OQ>;
  using I = IntNot<IntGreater>;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a <= b;
  }
};

template <typename T, typename Rel>
__m256i RelationMask(typename Lanes<T>::V a, typename Lanes<T>::V b) {
  if constexpr (std::is_same<T, float>::value) {
    return Rel::F::Vec(a, b);
  } else {
    return Rel::I::Vec(a, b);
  }
}

// out[i] = a(i) rel b(i) ? 1 : 0.
template <typename T, typename Rel, typename A, typename B>
void Compare(int n, const A& a, const B& b, int32_t* out) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i mask = RelationMask<T, Rel>(a.Vec(i), b.Vec(i));
    // The logical shift moves the top bit of each lane to the bottom: an all-ones mask becomes 1
    // and a zero mask stays 0.
    Lanes<int32_t>::Store(out + i, _mm256_srli_epi32(mask, 31));
  }
  for (; i < n; ++i) out[i] = Rel::Scalar(a.At(i), b.At(i)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Element maps: y[i] = f(x[i]) eight lanes at a time, the same function on
// single elements for the tail.
template <typename VecF, typename ScalarF>
void Map(int n, const float* x, float* y, VecF vec, ScalarF scalar) {
  // If vec and scalar differed, an element's result would depend on whether it falls in a block or
  // in the tail. A block is loaded before it is stored, so y may be x.
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, vec(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = scalar(x[i]);
}

// The rational tanh. The clamp keeps a NaN (max(-9, x) is x unless -9 > x).
constexpr float kA13 = -2.76076847742355e-16f;
// kA13 down to kA1 multiply the odd powers of t in the numerator, kB6 down to kB0 the even powers
// in the denominator; the number in each name is the power.
constexpr float kA11 = 2.00018790482477e-13f;
constexpr float kA9 = -8.60467152213735e-11f;
constexpr float kA7 = 5.12229709037114e-08f;
constexpr float kA5 = 1.48572235717979e-05f;
constexpr float kA3 = 6.37261928875436e-04f;
constexpr float kA1 = 4.89352455891786e-03f;
constexpr float kB6 = 1.19825839466702e-06f;
constexpr float kB4 = 1.18534705686654e-04f;
constexpr float kB2 = 2.26843463243900e-03f;
constexpr float kB0 = 4.89352518554385e-03f;

// Evaluates p(t) / q(t) by Horner's rule in u = t * t. Beyond 9 in magnitude the clamp fixes the
// argument, so the result is constant there.
float TanhScalar(float x) {
  float t = (-9.0f > x) ? -9.0f : x;
  t = (9.0f < t) ? 9.0f : t;
  const float u = t * t;
  float p = kA11 + u * kA13;
  p = kA9 + u * p;
  p = kA7 + u * p;
  p = kA5 + u * p;
  p = kA3 + u * p;
  p = kA1 + u * p;
  // The polynomial so far depends on u alone; the factor t makes the numerator odd, so the result
  // changes sign with x and 0 gives 0.
  p = t * p;
  float q = kB4 + u * kB6;
  q = kB2 + u * q;
  q = kB0 + u * q;
  return p / q;
}

__m256 TanhVec(__m256 x) {
  // max_ps/min_ps return their second operand when either is NaN.
  __m256 t = _mm256_max_ps(_mm256_set1_ps(-9.0f), x);
  t = _mm256_min_ps(_mm256_set1_ps(9.0f), t);
  const __m256 u = _mm256_mul_ps(t, t);
  auto step = [&](float c, __m256 acc) {
    return _mm256_add_ps(_mm256_set1_ps(c), _mm256_mul_ps(u, acc));
  };
  __m256 p = step(kA11, _mm256_set1_ps(kA13));
  p = step(kA9, p);
  p = step(kA7, p);
  p = step(kA5, p);
  p = step(kA3, p);
  p = step(kA1, p);
  p = _mm256_mul_ps(t, p);
  __m256 q = step(kB4, _mm256_set1_ps(kB6));
  q = step(kB2, q);
  q = step(kB0, q);
  return _mm256_div_ps(p, q);
}

// The largest element, passing over NaN (-infinity when every one is NaN).
float MaxOf(int n, const float* x) {
  // Starting from -infinity lets the first larger element win and gives -infinity for n <= 0.
  __m256 acc = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int i = 0;
  // The running maximum is the second operand, so max_ps returns it when the element is NaN; the
  // tail drops NaN too, because x[i] > m is false then.
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_loadu_ps(x + i), acc);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  float m = lanes[0];
  for (int j = 1; j < 8; ++j) m = lanes[j] > m ? lanes[j] : m;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Sum in eight lanes by index (lane j takes the elements i = j mod 8 of the
// whole blocks), joined pairwise, then the tail in order. The order depends
// on the indices only, not on where the array lies in memory.
struct LaneSum {
  __m256 acc = _mm256_setzero_ps();
  void AddBlock(const float* p) {
    acc = _mm256_add_ps(acc, _mm256_loadu_ps(p));
  }
  float Total() const {
    float l[8];
    _mm256_storeu_ps(l, acc);
    // Float addition is not associative, so this grouping is part of the result; changing it could
    // alter the last bits of both softmax functions.
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Activations.

void VectorLeakyRelu(int n, const float* x, float* y, float alpha) {
  // Lanes below zero are scaled by alpha and the rest pass through; NaN fails the ordered
  // comparison and so passes through in blocks and tail alike. With alpha 0.1, -2 gives -0.2.
  const __m256 va = _mm256_set1_ps(alpha);
  Map(
      n, x, y,
      [&](__m256 v) {
        const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        return _mm256_blendv_ps(v, _mm256_mul_ps(v, va), neg);
      },
      [&](float v) { return v < 0 ? v * alpha : v; });
}

void VectorSoftSign(int n, const float* x, float* y) {
  // Computes x / (1 + |x|) by choosing the denominator by sign: 3 gives 3 / 4 and -3 gives -3 / 4.
  // Both quotients are computed for each lane and the blend keeps one, so the division by zero in
  // p at x = -1 does not reach y.
  const __m256 one = _mm256_set1_ps(1.0f);
  Map(
      n, x, y,
      [&](__m256 v) {
        const __m256 pos = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 p = _mm256_div_ps(v, _mm256_add_ps(v, one));
        const __m256 q = _mm256_div_ps(v, _mm256_sub_ps(one, v));
        return _mm256_blendv_ps(q, p, pos);
      },
      [](float v) { return v > 0 ? v / (v + 1.0f) : v / (1.0f - v); });
}

void VectorSigmoid(int n, const float* x, float* y, bool /*approximate*/) {
  // The approximate flag has no effect; the library's sigmoid is used in both cases.
  FastMatrix::ApplySigmoid(n, x, y);
}

void VectorTanh(int n, const float* x, float* y, bool /*approximate*/) {
  Map(n, x, y, TanhVec, TanhScalar);
}

void VectorGelu(int n, const float* x, float* y, bool approximate) {
  // The erff form needs no temporary. The tanh form keeps z apart from y because x is read a
  // second time in the last loop; writing the tanh argument into y would destroy it when y is x.
  if (n <= 0) return;
  if (!approximate) {
    for (int i = 0; i < n; ++i) {
      y[i] = (x[i] * 0.5f) * (erff(0.70710677f * x[i]) + 1.0f);
    }
    return;
  }
  void* memory = nullptr;
  if (posix_memalign(&memory, 64, sizeof(float) * static_cast<size_t>(n)) !=
      0) {
    throw std::bad_alloc();
  }
  float* z = static_cast<float*>(memory);
  const __m256 c3 = _mm256_set1_ps(0.044715f);
  const __m256 c1 = _mm256_set1_ps(0.7978846f);
  // Builds (0.044715 x^3 + x) * 0.7978846, the argument of the tanh. For x = 1 that is about
  // 0.8336, its tanh about 0.6824, and the result 0.5 * 1.6824, about 0.841.
  Map(
      n, x, z,
      [&](__m256 v) {
        const __m256 cube = _mm256_mul_ps(v, _mm256_mul_ps(v, v));
        return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(cube, c3), v), c1);
      },
      [](float v) { return ((v * (v * v)) * 0.044715f + v) * 0.7978846f; });
  Map(n, z, z, TanhVec, TanhScalar);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    // The aligned load is allowed because z starts at a 64-byte boundary and i advances by 8
    // floats, 32 bytes, at a time.
    const __m256 t = _mm256_load_ps(z + i);
    _mm256_storeu_ps(
        y + i, _mm256_mul_ps(_mm256_mul_ps(v, half), _mm256_add_ps(one, t)));
  }
  for (; i < n; ++i) y[i] = (x[i] * 0.5f) * (1.0f + z[i]);
  free(memory);
}

void VectorSoftmax(int n, const float* x, float* y) {
  if (n <= 0) return;
  // Subtracting the maximum makes the largest exponent 0 for finite input, so exp cannot overflow
  // and at least one term is about 1, which keeps the sum away from 0.
  const float max = MaxOf(n, x);
  // From here on the work is done in y and x is not read again, so y may be the same array as x.
  VectorSubScalar<float>(n, x, max, y, false);
  FastMatrix::ApplyExp(n, y, y);
  LaneSum sum;
  int i = 0;
  for (; i + 8 <= n; i += 8) sum.AddBlock(y + i);
  float s = sum.Total();
  for (; i < n; ++i) s = s + y[i];
  const __m256 vs = _mm256_set1_ps(s);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_div_ps(_mm256_loadu_ps(y + i), vs));
  }
  for (; i < n; ++i) y[i] = y[i] / s;
}

void VectorLogSoftmax(int n, const float* x, float* y) {
  // Computes x - (max + log(sum of exp(x - max))) instead of the log of VectorSoftmax, so a finite
  // element whose exp underflows to 0 still gets a finite result and not log 0.
  if (n <= 0) return;
  const float max = MaxOf(n, x);
  // exp(x - max) goes through a small stack buffer, whole blocks of eight at
  // a time, so the lane sum sees the same order as over one long array.
  constexpr int kChunk = 256;
  float buffer[kChunk];
  LaneSum sum;
  int i = 0;
  const int whole = n / 8 * 8;
  while (i < whole) {
    // whole and kChunk are multiples of 8, so count is one as well and AddBlock does not read
    // beyond the filled part of the buffer. For n = 600 the chunks are 256, 256 and 88.
    const int count = whole - i < kChunk ? whole - i : kChunk;
    VectorSubScalar<float>(count, x + i, max, buffer, false);
    FastMatrix::ApplyExp(count, buffer, buffer);
    for (int j = 0; j < count; j += 8) sum.AddBlock(buffer + j);
    i += count;
  }
  float s = sum.Total();
  for (; i < n; ++i) {
    const float d = x[i] - max;
    float e;
    FastMatrix::ApplyExp(1, &d, &e);
    s = s + e;
  }
  const float c = max + logf(s);
  // x is read again here; y is not written before this point, so it may be the same array as x.
  VectorSubScalar<float>(n, x, c, y, false);
}

// ---------------------------------------------------------------------------
// Arithmetic.

#define NIMRA_DEFINE_ARITHMETIC(Op, Kernel)                                  \
  template <typename T, typename U>                                          \
  void Scalar##Op##Vector(int n, T s, const T* x, T* y, bool accumulate) {   \
    Binary<T, Kernel>(n, ScalarOperand<T>(s), ArrayOperand<T>{x}, y,         \
                      accumulate);                                           \
  }                                                                          \
  template <typename T, typename U>                                          \
  void Vector##Op##Scalar(int n, const T* x, T s, T* y, bool accumulate) {   \
    Binary<T, Kernel>(n, ArrayOperand<T>{x}, ScalarOperand<T>(s), y,         \
                      accumulate);                                           \
  }                                                                          \
  template <typename T, typename U>                                          \
  void Vector##Op##Vector(int n, const T* a, const T* b, T* y,               \
                          bool accumulate) {                                 \
    Binary<T, Kernel>(n, ArrayOperand<T>{a}, ArrayOperand<T>{b}, y,          \
                      accumulate);                                           \
  }                                                                          \
  template <typename T, typename U>                                          \
  void Vector##Op##Matrix(int rows, int cols, const T* v, const T* m, T* y,  \
                          bool accumulate) {                                 \
    VectorByMatrix<T, Kernel>(rows, cols, v, m, y, accumulate);              \
  }                                                                          \
  template <typename T, typename U>                                          \
  void Matrix##Op##Vector(int rows, int cols, const T* m, const T* v, T* y,  \
                          bool accumulate) {                                 \
    MatrixByVector<T, Kernel>(rows, cols, m, v, y, accumulate);              \
  }                                                                          \
  template void Scalar##Op##Vector<float, void>(int, float, const float*,    \
                                                float*, bool);               \
  template void Vector##Op##Scalar<float, void>(int, const float*, float,    \
                                                float*, bool);               \
  template void Vector##Op##Vector<float, void>(int, const float*,           \
                                                const float*, float*, bool); \
  template void Vector##Op##Matrix<float, void>(int, int, const float*,      \
                                                const float*, float*, bool); \
  template void Matrix##Op##Vector<float, void>(int, int, const float*,      \
                                                const float*, float*, bool);

// The explicit instantiations in the macro provide the float versions that other source files link
// against. A new element type needs its own instantiation and a kernel that supports it.
NIMRA_DEFINE_ARITHMETIC(Add, AddOp)
NIMRA_DEFINE_ARITHMETIC(Sub, SubOp)
NIMRA_DEFINE_ARITHMETIC(CwiseMul, MulOp)
#undef NIMRA_DEFINE_ARITHMETIC

template void VectorAddVector<int32_t, void>(int, const int32_t*,
                                             const int32_t*, int32_t*, bool);
// The int32 additions serve the integer backends, for the bias and for the saved outputs of an
// accumulating product; they wrap on overflow.
template void MatrixAddVector<int32_t, void>(int, int, const int32_t*,
                                             const int32_t*, int32_t*, bool);

// ---------------------------------------------------------------------------
// Comparisons.

#define NIMRA_DEFINE_COMPARISON(Name)                                          \
  template <typename T, typename U>                                            \
  void Vector##Name##Scalar(int n, const T* x, T s, int32_t* out) {            \
    Compare<T, Name##Rel>(n, ArrayOperand<T>{x}, ScalarOperand<T>(s), out);    \
  }                                                                            \
  template <typename T, typename U>                                            \
  void Vector##Name##Vector(int n, const T* a, const T* b, int32_t* out) {     \
    Compare<T, Name##Rel>(n, ArrayOperand<T>{a}, ArrayOperand<T>{b}, out);     \
  }                                                                            \
  template <typename T, typename U>                                            \
  void Matrix##Name##Vector(int rows, int cols, const T* m, const T* v,        \
                            int32_t* out) {                                    \
    if (cols <= 0) return;                                                     \
    for (int r = 0; r < rows; ++r) {                                           \
      const size_t at = static_cast<size_t>(r) * cols;                         \
      Compare<T, Name##Rel>(cols, ArrayOperand<T>{m + at}, ArrayOperand<T>{v}, \
                            out + at);                                         \
    }                                                                          \
  }                                                                            \
  template void Vector##Name##Scalar<float, void>(int, const float*, float,    \
                                                  int32_t*);                   \
  template void Vector##Name##Vector<float, void>(int, const float*,           \
                                                  const float*, int32_t*);     \
  template void Matrix##Name##Vector<float, void>(int, int, const float*,      \
                                                  const float*, int32_t*);     \
  template void Vector##Name##Scalar<int, void>(int, const int*, int,          \
                                                int32_t*);                     \
  template void Vector##Name##Vector<int, void>(int, const int*, const int*,   \
                                                int32_t*);                     \
  template void Matrix##Name##Vector<int, void>(int, int, const int*,          \
                                                const int*, int32_t*);

// The macro appends Rel to its argument, so the name must match one of the relation structs above.
// Both float and int versions write an int32_t 1 or 0 per element.
NIMRA_DEFINE_COMPARISON(Equal)
NIMRA_DEFINE_COMPARISON(NotEqual)
NIMRA_DEFINE_COMPARISON(Greater)
NIMRA_DEFINE_COMPARISON(GreaterEqual)
NIMRA_DEFINE_COMPARISON(Less)
NIMRA_DEFINE_COMPARISON(LessEqual)
#undef NIMRA_DEFINE_COMPARISON

// ---------------------------------------------------------------------------
// Reductions and fills.

void VectorDotVector(int n, const float* a, const float* b, float* out,
                     bool accumulate) {
  // Uses 128-bit registers, with two sums of four lanes joined before the last group of four. For
  // n = 14 the loop takes elements 0 to 7, the single group takes 8 to 11, and the tail adds 12
  // and 13.
  float sum = 0.0f;
  int i = 0;
  if (n >= 4) {
    __m128 lanes0 = _mm_setzero_ps();
    __m128 lanes1 = _mm_setzero_ps();
    for (; i + 8 <= n; i += 8) {
      lanes0 = _mm_add_ps(lanes0,
                          _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
      lanes1 = _mm_add_ps(
          lanes1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    }
    __m128 lanes = _mm_add_ps(lanes0, lanes1);
    if (i + 4 <= n) {
      lanes = _mm_add_ps(lanes,
                         _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
      i += 4;
    }
    float l[4];
    _mm_storeu_ps(l, lanes);
    // The lanes are joined 0 with 2 and 1 with 3; another order could change the rounding seen by
    // callers, RowL2Normalize among them.
    sum = (l[0] + l[2]) + (l[1] + l[3]);
  }
  // Below 4 elements this loop does all the work. For n <= 0 nothing is added, and out still gets
  // 0, or keeps its value when accumulating.
  for (; i < n; ++i) sum = sum + a[i] * b[i];
  *out = accumulate ? *out + sum : sum;
}

void VectorMinMax(int n, const float* x, float* min, float* max) {
  // Leaves min and max unwritten for an empty input, so the caller must not read them then.
  if (n <= 0) return;
  // min_ps/max_ps return their second operand (the running extreme) when
  // the element is NaN, as the scalar comparisons below do.
  __m256 lo = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 hi = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    lo = _mm256_min_ps(v, lo);
    hi = _mm256_max_ps(v, hi);
  }
  float l[8], h[8];
  _mm256_storeu_ps(l, lo);
  _mm256_storeu_ps(h, hi);
  float mn = l[0], mx = h[0];
  for (int j = 1; j < 8; ++j) {
    mn = l[j] < mn ? l[j] : mn;
    mx = h[j] > mx ? h[j] : mx;
  }
  for (; i < n; ++i) {
    mn = x[i] < mn ? x[i] : mn;
    mx = x[i] > mx ? x[i] : mx;
  }
  // The starting values, +infinity and -infinity, stay crossed unless an element replaces them;
  // one value that is not NaN is enough to give mn <= mx.
  if (mn > mx) {  // every value was NaN
    mn = mx = std::numeric_limits<float>::quiet_NaN();
  }
  *min = mn;
  *max = mx;
}

void RowMoments(int rows, int cols, const float* x, float* mean, float* var,
                bool as_deviation) {
  if (cols <= 0 || rows < 0) return;
  // mean and var first serve as running sums of x and x * x down the rows, so they must not
  // overlap x or each other.
  std::memset(mean, 0, sizeof(float) * cols);
  std::memset(var, 0, sizeof(float) * cols);
  for (int r = 0; r < rows; ++r) {
    const float* row = x + static_cast<size_t>(r) * cols;
    VectorAddVector<float>(cols, mean, row, mean, false);
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
      const __m256 v = _mm256_loadu_ps(row + c);
      _mm256_storeu_ps(var + c, _mm256_add_ps(_mm256_loadu_ps(var + c),
                                              _mm256_mul_ps(v, v)));
    }
    for (; c < cols; ++c) var[c] = var[c] + row[c] * row[c];
  }
  const float count = static_cast<float>(rows);
  for (int c = 0; c < cols; ++c) {
    mean[c] = mean[c] / count;
    // Variance is the mean square minus the squared mean: a column 1, 3 has 10 / 2 - 2 * 2 = 1.
    // Rounding can push the value for a constant column slightly below 0, and the floor of 1e-10
    // keeps the square root valid and the result above 0.
    float v = var[c] / count - mean[c] * mean[c];
    if (static_cast<double>(v) < 1e-10) v = 1e-10f;
    var[c] = as_deviation ? std::sqrt(v) : v;
  }
}

void BroadcastRows(int rows, int cols, const float* v, float* m) {
  if (cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    std::memcpy(m + static_cast<size_t>(r) * cols, v, sizeof(float) * cols);
  }
}

void BroadcastRows(int rows, int cols, const int32_t* v, int32_t* m) {
  if (cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    std::memcpy(m + static_cast<size_t>(r) * cols, v, sizeof(int32_t) * cols);
  }
}

void VectorZero(int n, float* x) {
  if (n > 0) std::memset(x, 0, sizeof(float) * n);
}

// ---------------------------------------------------------------------------
// Int8 quantisation and block-sparse weights.

namespace {

// roundf (halves away from zero) saturated to -127..127, NaN to 0.
inline int8_t QuantizeOne(float t) {
  // Casting NaN to an integer is undefined, so it is handled before the rounding. The two limits
  // come before the cast for the same reason: 300 becomes 127 and -128.4 becomes -127, so -128 is
  // never produced.
  if (std::isnan(t)) return 0;
  const float r = std::roundf(t);
  if (r >= 127.0f) return 127;
  if (r < -126.0f) return -127;
  return static_cast<int8_t>(r);
}

// Eight codes of QuantizeOne at once: the truncated value moves one away from
// zero when the dropped fraction (exact below 2^23, 0 above) is at least one
// half, which is roundf.
inline void QuantizeEight(__m256 t, int8_t* q) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  // AVX has no mode for halves away from zero; its nearest mode sends ties to even. For 2.5 the
  // truncation gives 2, the fraction 0.5 and the step 1, so 3; for -2.5 the step carries the sign
  // and the result is -3.
  __m256 r = _mm256_round_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 fraction = _mm256_andnot_ps(sign_bit, _mm256_sub_ps(t, r));
  const __m256 step = _mm256_or_ps(_mm256_and_ps(t, sign_bit),
                                   _mm256_set1_ps(1.0f));
  r = _mm256_add_ps(
      r, _mm256_and_ps(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                       step));
  // The clamp must come before the conversion: cvtps_epi32 gives the smallest int for values out
  // of range, so a large positive input would otherwise saturate at the negative end.
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)),
                    _mm256_set1_ps(127.0f));
  // The self-comparison is unordered for NaN lanes alone, and andnot clears those to 0. The clamp
  // has already turned them into numbers, so t is tested and not r.
  r = _mm256_andnot_ps(_mm256_cmp_ps(t, t, _CMP_UNORD_Q), r);
  const __m256i codes = _mm256_cvtps_epi32(r);
  // Both packs narrow with signed saturation, 32 to 16 to 8 bits; joining the low half before the
  // high half keeps the eight codes in order.
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(codes),
                                        _mm256_extracti128_si256(codes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(q),
                   _mm_packs_epi16(words, words));
}

// keep[c] = whether column c of the row block starting at `block` (16 rows of
// `cols` floats) is a kept block: its absolute values summed in row order
// from 0 in float exceed 1e-10. Columns are independent, so eight are summed
// side by side, each in row order.
void KeptColumns(int cols, const float* block, std::vector<char>* keep) {
  keep->resize(cols);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 threshold = _mm256_set1_ps(1e-10f);
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int r = 0; r < 16; ++r) {
      sum = _mm256_add_ps(
          sum, _mm256_andnot_ps(sign_bit, _mm256_loadu_ps(
                                              block + size_t(r) * cols + c)));
    }
    const int mask =
        _mm256_movemask_ps(_mm256_cmp_ps(sum, threshold, _CMP_GT_OQ));
    // Bit l of the mask belongs to column c + l; it is stored as 1 or 0 because CountNonZeroBlocks
    // adds these values up.
    for (int l = 0; l < 8; ++l) (*keep)[c + l] = (mask >> l) & 1;
  }
  for (; c < cols; ++c) {
    float sum = 0.0f;
    for (int r = 0; r < 16; ++r) sum = sum + std::fabs(block[size_t(r) * cols + c]);
    (*keep)[c] = sum > 1e-10f;
  }
}

// out[j] += float(c[j]) * row_scale * col_scale(j) for n outputs, the column
// scale given by `scale_at`, which the vector path loads eight at a time.
template <typename ScaleAt8, typename ScaleAt>
void AddDequantizedRow(int n, const int32_t* c, float row_scale,
                       ScaleAt8 scale_at8, ScaleAt scale_at, float* out) {
  const __m256 rs = _mm256_set1_ps(row_scale);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_cvtepi32_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j)));
    const __m256 p = _mm256_mul_ps(_mm256_mul_ps(v, rs), scale_at8(j));
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(out + j), p));
  }
  for (; j < n; ++j) {
    out[j] = out[j] + static_cast<float>(c[j]) * row_scale * scale_at(j);
  }
}

}  // namespace

void Quantize(int n, const float* x, int8_t* q, float* min, float* max,
              float* scale, bool use_given_scale) {
  if (n <= 0) return;
  VectorMinMax(n, x, min, max);
  // The largest absolute value sets the scale, so the codes are symmetric and 0 maps to 0. For the
  // values -2 and 0.5, a = 2, d = 63.5 and the codes are -127 and 32.
  const float a = std::max(std::fabs(*min), std::fabs(*max));
  // All zero, or all NaN (VectorMinMax passes over NaN): nothing to scale.
  if (!(a > 0.0f)) {
    std::memset(q, 0, n);
    *scale = 1.0f;
    return;
  }
  float d;
  // scale is what one code step is worth in the input, so x is about q * scale. A given scale is
  // inverted instead of being derived, and values too large for it saturate at 127 or -127.
  if (use_given_scale) {
    d = 1.0f / *scale;
  } else {
    *scale = a / 127.0f;
    d = 127.0f / a;
  }
  const __m256 dv = _mm256_set1_ps(d);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    QuantizeEight(_mm256_mul_ps(dv, _mm256_loadu_ps(x + i)), q + i);
  }
  for (; i < n; ++i) q[i] = QuantizeOne(d * x[i]);
}

void Quantize(const DenseTensor& x, DenseTensor* q) {
  NIMRA_CHECK(x.dtype() == DataType::kFloat32);
  NIMRA_CHECK(q->dtype() == DataType::kInt8);
  const int rows = x.NumRows();
  if (rows == 0) return;
  const int cols = x.last_dim();
  const float* in = x.const_data<float>();
  int8_t* out = q->mutable_data<int8_t>();
  float* scales = q->scales();
  // Each row gets a scale of its own from its own extremes, so one row with large values does not
  // coarsen the others. q needs room for rows * cols codes and one scale per row beforehand.
  for (int r = 0; r < rows; ++r) {
    float min, max;
    Quantize(cols, in + size_t(r) * cols, out + size_t(r) * cols, &min, &max,
             &scales[r], false);
  }
}

void AddDequantized(int m, int n, const int32_t* c, const float* row_scales,
                    const float* col_scales, float* out) {
  if (m <= 0 || n <= 0) return;
  // Turns an int32 product back into float: entry (i, j) is a sum of code products from row i of A
  // and row j of B, so it is multiplied by the scales of both. An entry 100 with scales 0.5 and
  // 0.1 adds 5.
  for (int i = 0; i < m; ++i) {
    AddDequantizedRow(
        n, c + size_t(i) * n, row_scales[i],
        [&](int j) { return _mm256_loadu_ps(col_scales + j); },
        [&](int j) { return col_scales[j]; }, out + size_t(i) * n);
  }
}

void AddDequantizedBlocks(int m, int n, const int32_t* c,
                          const float* row_scales, const float* block_scales,
                          float* out) {
  if (m <= 0 || n <= 0) return;
  // Eight columns starting at a multiple of 8 lie in one block of 16.
  for (int i = 0; i < m; ++i) {
    // Dividing by 16 finds the scale of a column's block: columns 0 to 15 use entry 0 and column
    // 40 uses entry 2.
    AddDequantizedRow(
        n, c + size_t(i) * n, row_scales[i],
        [&](int j) { return _mm256_set1_ps(block_scales[j / 16]); },
        [&](int j) { return block_scales[j / 16]; }, out + size_t(i) * n);
  }
}

// Counts the blocks of 16 rows by 1 column that DenseToBlockSparse would keep, since both ask
// KeptColumns; that function then writes 16 * count values and count + rows / 16 indices. rows
// must be a multiple of 16, because a whole block is read at each step.
int CountNonZeroBlocks(int rows, int cols, const float* w) {
  int count = 0;
  std::vector<char> keep;
  for (int r0 = 0; r0 < rows; r0 += 16) {
    KeptColumns(cols, w + size_t(r0) * cols, &keep);
    for (char k : keep) count += k;
  }
  return count;
}

void DenseToBlockSparse(int rows, int cols, const float* w, float* values,
                        int32_t* indices) {
  std::vector<char> keep;
  for (int r0 = 0; r0 < rows; r0 += 16) {
    const float* block = w + size_t(r0) * cols;
    KeptColumns(cols, block, &keep);
    // Reserves the slot ahead of the column numbers and fills it as they are found. If columns 1
    // and 3 of 4 are kept, the block row writes 2, 1, 3 to indices and 32 floats to values.
    int32_t* count = indices++;
    *count = 0;
    for (int c = 0; c < cols; ++c) {
      if (!keep[c]) continue;
      ++*count;
      *indices++ = c;
      // Values are stored one kept column after another, so the 16 values of a block are
      // contiguous here though they lie cols apart in w.
      for (int r = 0; r < 16; ++r) *values++ = block[size_t(r) * cols + c];
    }
  }
}

// ---------------------------------------------------------------------------
// Matrix products over tensors.

namespace {

template <typename T>
struct TypeCode;
template <>
struct TypeCode<float> {
  static constexpr int kValue = DataType::kFloat32;
};
template <>
struct TypeCode<int8_t> {
  static constexpr int kValue = DataType::kInt8;
};
template <>
struct TypeCode<int32_t> {
  static constexpr int kValue = DataType::kInt32;
};

// A product over an empty inner axis is a sum of nothing: c becomes the
// bias (or keeps its old values plus the bias when accumulating). Not every
// backend kernel writes an output it adds nothing to, and a and b have no
// rows then, so c counts them. True when the axis was empty.
template <typename Acc>
bool EmptyInnerProduct(const Tensor* a, const Acc* bias, DenseTensor* c,
                       bool accumulate) {
  if (a->last_dim() != 0) return false;
  InitOutput(c->NumRows(), c->last_dim(), bias, c->mutable_data<Acc>(),
             accumulate);
  return true;
}

// The backend slots of one element type.
void PlainProduct(Backend* backend, int m, int n, int k, const float* a,
                  const float* b, const float* bias, float* c,
                  bool accumulate) {
  backend->MatMul(m, n, k, a, b, bias, c, accumulate);
}
// These overloads let the element type pick the backend slot at compile time, so MatMulT and
// SMatMulT are written once for float and int8.
void PlainProduct(Backend* backend, int m, int n, int k, const int8_t* a,
                  const int8_t* b, const int32_t* bias, int32_t* c,
                  bool accumulate) {
  backend->MatMulInt8(m, n, k, a, b, bias, c, accumulate);
}
const void* Prepack(Backend* backend, int m, int n, int k, const float* b,
                    int key) {
  return backend->PrepackWeights(m, n, k, b, key);
}
const void* Prepack(Backend* backend, int m, int n, int k, const int8_t* b,
                    int key) {
  return backend->PrepackWeightsInt8(m, n, k, b, key);
}
void PrepackedProduct(Backend* backend, int m, int n, int k, const float* a,
                      const void* packed, const float* bias, float* c,
                      bool accumulate) {
  backend->MatMulPrepacked(m, n, k, a, packed, bias, c, accumulate);
}
void PrepackedProduct(Backend* backend, int m, int n, int k, const int8_t* a,
                      const void* packed, const int32_t* bias, int32_t* c,
                      bool accumulate) {
  backend->MatMulPrepackedInt8(m, n, k, a, packed, bias, c, accumulate);
}
void SparseProduct(Backend* backend, int m, int n, int k, const float* a,
                   const int32_t* indices, const float* blocks,
                   const float* bias, float* c, bool accumulate) {
  backend->SparseMatMul(m, n, k, a, indices, blocks, bias, c, accumulate);
}
void SparseProduct(Backend* backend, int m, int n, int k, const int8_t* a,
                   const int32_t* indices, const int8_t* blocks,
                   const int32_t* bias, int32_t* c, bool accumulate) {
  backend->SparseMatMulInt8(m, n, k, a, indices, blocks, bias, c, accumulate);
}

// The dense row count of a tensor: elements / last dim (a sparse tensor's
// dims are those of its dense matrix).
int DenseRows(const Tensor& t) {
  // Multiplies in int64 so the element count may exceed int. Dims 2, 3, 4 give 24 / 4 = 6 rows; a
  // tensor without dims or with an empty last one gives 0 instead of a division by zero.
  int64_t elements = 1;
  for (int d : t.dims()) elements *= d;
  if (t.ndims() == 0 || t.last_dim() == 0) return 0;
  return static_cast<int>(elements / t.last_dim());
}

// The int32 product of a quantised product, 64-byte aligned. Each thread
// keeps one buffer that grows to the largest product it has seen, instead of
// one allocation per product.
class Scratch {
 public:
  ~Scratch() { std::free(data_); }
  int32_t* Get(size_t count) {
    if (count > capacity_) {
      // Growing frees the old buffer without copying it, so earlier contents are lost and a
      // pointer from an earlier Get is dead.
      std::free(data_);
      data_ = nullptr;
      data_ = static_cast<int32_t*>(utils::AlignedMalloc(count * 4));
      capacity_ = count;
    }
    return data_;
  }

 private:
  int32_t* data_ = nullptr;
  size_t capacity_ = 0;
};

int32_t* ScratchProduct(size_t count) {
  // One buffer per thread needs no locking, but a thread cannot hold two results at the same time:
  // the next call may return the same memory or free it.
  thread_local Scratch scratch;
  return scratch.Get(count > 0 ? count : 1);
}

// A kInt32 m x n tensor without an edge over the scratch buffer.
void WrapScratch(int m, int n, DenseTensor* t) {
  t->set_dtype(DataType::kInt32);
  t->Resize({m, n});
  t->set_data(ScratchProduct(size_t(m) * n));
}

}  // namespace

void MatMul(const Tensor* a, const Tensor* b, const float* bias, Tensor* c,
            Dispatch* backend, bool accumulate) {
  const DenseTensor* dense_a = dynamic_cast<const DenseTensor*>(a);
  DenseTensor* dense_c = dynamic_cast<DenseTensor*>(c);
  NIMRA_CHECK(dense_a != nullptr && dense_c != nullptr);
  // The dynamic type of b alone decides between the sparse and the dense path, while A and C have
  // to be dense on both.
  if (const SparseTensor* sparse_b = dynamic_cast<const SparseTensor*>(b)) {
    SMatMul(dense_a, sparse_b, bias, dense_c, backend, accumulate);
  } else {
    MatMul(dense_a, static_cast<const DenseTensor*>(b), bias, dense_c, backend,
           accumulate);
  }
}

void MatMul(const DenseTensor* a, const DenseTensor* b, const float* bias,
            DenseTensor* c, Dispatch* backend, bool accumulate) {
  NIMRA_CHECK(a->dtype() == b->dtype());
  NIMRA_CHECK(c->dtype() == DataType::kFloat32);
  if (EmptyInnerProduct(a, bias, c, accumulate)) return;
  switch (a->dtype()) {
    case DataType::kFloat32:
      MatMulT<float, float>(a, b, bias, c, backend, accumulate);
      break;
    // Int8 inputs still come with a float bias and a float output; the int32 product between them
    // stays inside QuantizedMatMul.
    case DataType::kInt8:
      QuantizedMatMul(a, b, bias, c, backend, accumulate);
      break;
    default:
      NIMRA_LOG("FATAL") << "Unsupported MatMul";
  }
}

void SMatMul(const DenseTensor* a, const SparseTensor* b, const float* bias,
             DenseTensor* c, Dispatch* backend, bool accumulate) {
  NIMRA_CHECK(a->dtype() == b->dtype());
  NIMRA_CHECK(c->dtype() == DataType::kFloat32);
  // Also for fewer than 16 rows: the products walk whole row blocks only, so
  // rows past them would keep their start values.
  NIMRA_CHECK(16 * b->NumRows() == DenseRows(*b));
  if (EmptyInnerProduct(a, bias, c, accumulate)) return;
  switch (a->dtype()) {
    case DataType::kFloat32:
      SMatMulT<float, float>(a, b, bias, c, backend, accumulate);
      break;
    case DataType::kInt8:
      QuantizedSMatMul(a, b, bias, c, backend, accumulate);
      break;
    default:
      NIMRA_LOG("FATAL") << "Unsupported SMatMul";
  }
}

template <typename T, typename Acc>
void MatMulT(const DenseTensor* a, const DenseTensor* b, const Acc* bias,
             DenseTensor* c, Dispatch* backend, bool accumulate) {
  NIMRA_CHECK(a->dtype() == TypeCode<T>::kValue &&
              b->dtype() == TypeCode<T>::kValue &&
              c->dtype() == TypeCode<Acc>::kValue);
  const int m = a->NumRows();
  const int n = b->NumRows();
  const int k = a->last_dim();
  NIMRA_CHECK(k == b->last_dim());
  // Asked once, so the handle from Prepack goes to the backend that made it. The template type
  // tells Select whether this is a float product.
  Backend* chosen = backend->Select(m, n, std::is_same<T, float>::value);
  // Constant weights may be packed, with the order() of their edge as the cache key, so a constant
  // tensor needs an edge. A null handle means that the backend has nothing packed, and the plain
  // product below runs instead.
  if (b->is_const()) {
    NIMRA_CHECK(b->edge() != nullptr);
    const void* packed = Prepack(chosen, m, n, k, b->const_data<T>(),
                                 b->edge()->order());
    if (packed != nullptr) {
      PrepackedProduct(chosen, m, n, k, a->const_data<T>(), packed, bias,
                       c->mutable_data<Acc>(), accumulate);
      return;
    }
  }
  PlainProduct(chosen, m, n, k, a->const_data<T>(), b->const_data<T>(), bias,
               c->mutable_data<Acc>(), accumulate);
}

template <typename T, typename Acc>
void SMatMulT(const DenseTensor* a, const SparseTensor* b, const Acc* bias,
              DenseTensor* c, Dispatch* backend, bool accumulate) {
  NIMRA_CHECK(a->dtype() == TypeCode<T>::kValue &&
              b->dtype() == TypeCode<T>::kValue &&
              c->dtype() == TypeCode<Acc>::kValue);
  const int m = a->NumRows();
  // n counts the rows of the dense matrix; NumRows of the sparse tensor counts rows of blocks, 16
  // times fewer.
  const int n = DenseRows(*b);
  const int k = a->last_dim();
  NIMRA_CHECK(k == b->last_dim());
  // The dispatch object itself is passed, without Select, because its sparse slots are inherited
  // and not forwarded to the Eigen member.
  SparseProduct(backend, m, n, k, a->const_data<T>(), b->indices(),
                b->const_data<T>(), bias, c->mutable_data<Acc>(), accumulate);
}

template void MatMulT<float, float>(const DenseTensor*, const DenseTensor*,
                                    const float*, DenseTensor*, Dispatch*,
                                    bool);
template void MatMulT<int8_t, int32_t>(const DenseTensor*, const DenseTensor*,
                                       const int32_t*, DenseTensor*, Dispatch*,
                                       bool);
template void SMatMulT<float, float>(const DenseTensor*, const SparseTensor*,
                                     const float*, DenseTensor*, Dispatch*,
                                     bool);
template void SMatMulT<int8_t, int32_t>(const DenseTensor*,
                                        const SparseTensor*, const int32_t*,
                                        DenseTensor*, Dispatch*, bool);

void QuantizedMatMul(const DenseTensor* a, const DenseTensor* b,
                     const float* bias, DenseTensor* c, Dispatch* backend,
                     bool accumulate) {
  NIMRA_CHECK(c->dtype() == DataType::kFloat32);
  const int m = a->NumRows();
  const int n = b->NumRows();
  // C first takes the bias, plus its old values when accumulating, because AddDequantized adds to
  // what is there. The int32 product gets no bias, as the bias is already in float units.
  InitOutput(m, n, bias, c->mutable_data<float>(), accumulate);
  DenseTensor product(nullptr, false);
  WrapScratch(m, n, &product);
  MatMulT<int8_t, int32_t>(a, b, nullptr, &product, backend, false);
  // Guards the scales() reads below; the integer product above needs just the codes.
  NIMRA_CHECK(a->quantized() && b->quantized());
  AddDequantized(m, n, product.const_data<int32_t>(), a->scales(), b->scales(),
                 c->mutable_data<float>());
}

void QuantizedSMatMul(const DenseTensor* a, const SparseTensor* b,
                      const float* bias, DenseTensor* c, Dispatch* backend,
                      bool accumulate) {
  NIMRA_CHECK(c->dtype() == DataType::kFloat32);
  const int m = a->NumRows();
  const int n = DenseRows(*b);
  InitOutput(m, n, bias, c->mutable_data<float>(), accumulate);
  DenseTensor product(nullptr, false);
  WrapScratch(m, n, &product);
  SMatMulT<int8_t, int32_t>(a, b, nullptr, &product, backend, false);
  NIMRA_CHECK(a->quantized() && b->quantized());
  // The weights carry one scale per 16 output columns here, unlike the one per column in
  // QuantizedMatMul, so the block form of the scaling is needed.
  AddDequantizedBlocks(m, n, product.const_data<int32_t>(), a->scales(),
                       b->scales(), c->mutable_data<float>());
}

// ---------------------------------------------------------------------------
// Row normalisation.

namespace {

// y[j] = (x[j] - mean) * inv * gamma[j] + beta[j], in that order.
void NormalizeRow(int cols, const float* x, const float* mean,
                  const float* inv, bool per_column, const float* beta,
                  const float* gamma, float* y) {
  int j = 0;
  for (; j + 8 <= cols; j += 8) {
    // With per_column, mean and inv are arrays of cols values, as InstanceNormalize passes;
    // otherwise they point to a single number for the whole row, as RowLayerNorm passes.
    const __m256 mu = per_column ? _mm256_loadu_ps(mean + j)
                                 : _mm256_set1_ps(*mean);
    const __m256 s = per_column ? _mm256_loadu_ps(inv + j)
                                : _mm256_set1_ps(*inv);
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + j), mu), s);
    v = _mm256_mul_ps(v, _mm256_loadu_ps(gamma + j));
    _mm256_storeu_ps(y + j, _mm256_add_ps(v, _mm256_loadu_ps(beta + j)));
  }
  for (; j < cols; ++j) {
    const float mu = per_column ? mean[j] : *mean;
    const float s = per_column ? inv[j] : *inv;
    y[j] = (x[j] - mu) * s * gamma[j] + beta[j];
  }
}

}  // namespace

void RowL2Normalize(int rows, int cols, const float* x, float* y,
                    float scale) {
  if (rows <= 0 || cols <= 0) return;
  // The norms are all taken before any output is written, so y may be x. A row 3, 4 with scale 2
  // has norm 5 and becomes 1.2, 1.6.
  std::vector<float> norms(rows);
  for (int r = 0; r < rows; ++r) {
    const float* row = x + size_t(r) * cols;
    float sum;
    VectorDotVector(cols, row, row, &sum, false);
    norms[r] = std::sqrt(sum);
  }
  for (int r = 0; r < rows; ++r) {
    const float* in = x + size_t(r) * cols;
    float* out = y + size_t(r) * cols;
    const float norm = norms[r];
    for (int j = 0; j < cols; ++j) out[j] = in[j] / norm * scale;
  }
}

void RowLayerNorm(int rows, int cols, const float* x, const float* beta,
                  const float* gamma, float* y, float epsilon) {
  if (rows <= 0 || cols <= 0) return;
  // Works in three passes over the rows: means, inverse deviations, then the output. x is not
  // overwritten before its statistics are complete, so y may be x.
  std::vector<float> means(rows), invs(rows);
  const float count = static_cast<float>(cols);
  for (int r = 0; r < rows; ++r) {
    const float* row = x + size_t(r) * cols;
    float sum = 0.0f;
    for (int j = 0; j < cols; ++j) sum = sum + row[j];
    means[r] = sum / count;
  }
  for (int r = 0; r < rows; ++r) {
    const float* row = x + size_t(r) * cols;
    float squares = 0.0f;
    for (int j = 0; j < cols; ++j) {
      const float d = row[j] - means[r];
      squares = squares + d * d;
    }
    // epsilon is added inside the square root, so a row of equal values has a finite inverse as
    // long as epsilon is positive. For a row 1, 3 and an epsilon near 0 the mean is 2, the
    // variance 1, and the normalised values are about -1 and 1.
    invs[r] = 1.0f / std::sqrt(squares / count + epsilon);
  }
  for (int r = 0; r < rows; ++r) {
    NormalizeRow(cols, x + size_t(r) * cols, &means[r], &invs[r], false, beta,
                 gamma, y + size_t(r) * cols);
  }
}

void InstanceNormalize(int rows, int cols, const float* x, const float* beta,
                       const float* gamma, float* y) {
  if (rows <= 0 || cols <= 0) return;
  // Column sums and sums of squared deviations run down the rows in row
  // order, eight columns side by side.
  std::vector<float> means(cols, 0.0f), invs(cols, 0.0f);
  // Statistics run down each column, so a row is normalised with cols different means, whereas
  // RowLayerNorm uses one per row.
  for (int r = 0; r < rows; ++r) {
    VectorAddVector<float, void>(cols, means.data(), x + size_t(r) * cols,
                                 means.data(), false);
  }
  const float count = static_cast<float>(rows);
  for (int j = 0; j < cols; ++j) means[j] = means[j] / count;
  for (int r = 0; r < rows; ++r) {
    const float* row = x + size_t(r) * cols;
    for (int j = 0; j < cols; ++j) {
      const float d = row[j] - means[j];
      invs[j] = invs[j] + d * d;
    }
  }
  for (int j = 0; j < cols; ++j) {
    // invs held the sums of squared deviations until now and becomes the inverse deviation in
    // place. The 1e-8 keeps it finite for a column whose sum is 0.
    invs[j] = 1.0f / std::sqrt(invs[j] / count + 1e-8f);
  }
  for (int r = 0; r < rows; ++r) {
    NormalizeRow(cols, x + size_t(r) * cols, means.data(), invs.data(), true,
                 beta, gamma, y + size_t(r) * cols);
  }
}

// ---------------------------------------------------------------------------
// Recurrent-cell kernels.

void VectorMulAddVector(int n, const float* a, const float* b, const float* c,
                        float* y) {
  // A block of a, b and c is read before it is stored, so y may be any one of them.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 p =
        _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(y + i, _mm256_add_ps(p, _mm256_loadu_ps(c + i)));
  }
  for (; i < n; ++i) y[i] = a[i] * b[i] + c[i];
}

void VectorInterpolate(int n, const float* z, const float* h, float* x) {
  // z weighs the old x against h: 1 keeps x, 0 gives h, and x = 5, h = 1, z = 0.25 gives 4 * 0.25
  // + 1 = 2. One multiplication per element is enough in this form.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 hv = _mm256_loadu_ps(h + i);
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), hv);
    _mm256_storeu_ps(
        x + i, _mm256_add_ps(_mm256_mul_ps(d, _mm256_loadu_ps(z + i)), hv));
  }
  for (; i < n; ++i) x[i] = (x[i] - h[i]) * z[i] + h[i];
}

void VectorMulAddMul(int n, const float* f, const float* i_gate, const float* g,
                     float* c) {
  // Updates c in place as i_gate * g + c * f, with the old c loaded before the store. With f =
  // 0.5, c = 4, i_gate = 1 and g = 3, the new c is 5.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 ig =
        _mm256_mul_ps(_mm256_loadu_ps(i_gate + i), _mm256_loadu_ps(g + i));
    const __m256 cf =
        _mm256_mul_ps(_mm256_loadu_ps(c + i), _mm256_loadu_ps(f + i));
    _mm256_storeu_ps(c + i, _mm256_add_ps(ig, cf));
  }
  for (; i < n; ++i) c[i] = i_gate[i] * g[i] + c[i] * f[i];
}

// ---------------------------------------------------------------------------
// Exported functions.

namespace math {

// The exported names are plain float functions. The nimra:: prefix is needed to reach the
// templates, since the same names in this namespace hide them.
void ScalarSubVector(int n, float s, const float* x, float* y,
                     bool accumulate) {
  nimra::ScalarSubVector<float, void>(n, s, x, y, accumulate);
}

void ScalarCwiseMulVector(int n, float s, const float* x, float* y,
                          bool accumulate) {
  nimra::ScalarCwiseMulVector<float, void>(n, s, x, y, accumulate);
}

void VectorAddVector(int n, const float* a, const float* b, float* y,
                     bool accumulate) {
  nimra::VectorAddVector<float, void>(n, a, b, y, accumulate);
}

void VectorCwiseMulVector(int n, const float* a, const float* b, float* y,
                          bool accumulate) {
  nimra::VectorCwiseMulVector<float, void>(n, a, b, y, accumulate);
}

}  // namespace math
}  // namespace nimra
}  // namespace zelvar
