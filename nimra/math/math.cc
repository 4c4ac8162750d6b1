#include "nimra/math/math.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "matrix/fast_matrix.h"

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
    return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                static_cast<uint32_t>(b));
  }
};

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
  int i = 0;
  if (accumulate) {
    for (; i + 8 <= n; i += 8) {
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

struct EqualRel {
  using F = FloatRelation<_CMP_EQ_OQ>;
  using I = IntEqual;
  template <typename T>
  static bool Scalar(T a, T b) {
    return a == b;
  }
};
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
    Lanes<int32_t>::Store(out + i, _mm256_srli_epi32(mask, 31));
  }
  for (; i < n; ++i) out[i] = Rel::Scalar(a.At(i), b.At(i)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Element maps: y[i] = f(x[i]) eight lanes at a time, the same function on
// single elements for the tail.
template <typename VecF, typename ScalarF>
void Map(int n, const float* x, float* y, VecF vec, ScalarF scalar) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, vec(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = scalar(x[i]);
}

// The rational tanh. The clamp keeps a NaN (max(-9, x) is x unless -9 > x).
constexpr float kA13 = -2.76076847742355e-16f;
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
  __m256 acc = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int i = 0;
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
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Activations.

void VectorLeakyRelu(int n, const float* x, float* y, float alpha) {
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
  FastMatrix::ApplySigmoid(n, x, y);
}

void VectorTanh(int n, const float* x, float* y, bool /*approximate*/) {
  Map(n, x, y, TanhVec, TanhScalar);
}

void VectorGelu(int n, const float* x, float* y, bool approximate) {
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
    const __m256 t = _mm256_load_ps(z + i);
    _mm256_storeu_ps(
        y + i, _mm256_mul_ps(_mm256_mul_ps(v, half), _mm256_add_ps(one, t)));
  }
  for (; i < n; ++i) y[i] = (x[i] * 0.5f) * (1.0f + z[i]);
  free(memory);
}

void VectorSoftmax(int n, const float* x, float* y) {
  if (n <= 0) return;
  const float max = MaxOf(n, x);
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

NIMRA_DEFINE_ARITHMETIC(Add, AddOp)
NIMRA_DEFINE_ARITHMETIC(Sub, SubOp)
NIMRA_DEFINE_ARITHMETIC(CwiseMul, MulOp)
#undef NIMRA_DEFINE_ARITHMETIC

template void VectorAddVector<int32_t, void>(int, const int32_t*,
                                             const int32_t*, int32_t*, bool);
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
    sum = (l[0] + l[2]) + (l[1] + l[3]);
  }
  for (; i < n; ++i) sum = sum + a[i] * b[i];
  *out = accumulate ? *out + sum : sum;
}

void VectorMinMax(int n, const float* x, float* min, float* max) {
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
  if (mn > mx) {  // every value was NaN
    mn = mx = std::numeric_limits<float>::quiet_NaN();
  }
  *min = mn;
  *max = mx;
}

void RowMoments(int rows, int cols, const float* x, float* mean, float* var,
                bool as_deviation) {
  if (cols <= 0 || rows < 0) return;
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
// Recurrent-cell kernels.

void VectorMulAddVector(int n, const float* a, const float* b, const float* c,
                        float* y) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 p =
        _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(y + i, _mm256_add_ps(p, _mm256_loadu_ps(c + i)));
  }
  for (; i < n; ++i) y[i] = a[i] * b[i] + c[i];
}

void VectorInterpolate(int n, const float* z, const float* h, float* x) {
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
