#include "nimra/math/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

constexpr int kMaxLength = 37;
constexpr int kMaxOffset = 7;
constexpr int kSpan = kMaxLength + kMaxOffset + 8;

// Equal bits, or both NaN (the payload of a propagated NaN is not fixed).
bool SameFloat(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// A 64-byte aligned array of random floats in [-range, range], with special
// values sprinkled in when asked.
struct alignas(64) Array {
  float v[kSpan];
};

Array RandomArray(uint32_t seed, float range, bool specials) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  Array a;
  for (float& x : a.v) x = dist(gen);
  if (specials) {
    const float special[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e30f, -1e-30f};
    for (int i = 0; i < kSpan; i += 5) a.v[i] = special[(i / 5) % 7];
  }
  return a;
}

// The rational tanh written out from its formula, one element at a time.
float RationalTanh(float x) {
  float t = x;
  if (t < -9.0f) t = -9.0f;
  if (t > 9.0f) t = 9.0f;
  const float u = t * t;
  const float p =
      t * (4.89352455891786e-03f +
           u * (6.37261928875436e-04f +
                u * (1.48572235717979e-05f +
                     u * (5.12229709037114e-08f +
                          u * (-8.60467152213735e-11f +
                               u * (2.00018790482477e-13f +
                                    u * -2.76076847742355e-16f))))));
  const float q = 4.89352518554385e-03f +
                  u * (2.26843463243900e-03f +
                       u * (1.18534705686654e-04f + u * 1.19825839466702e-06f));
  return p / q;
}

// ---------------------------------------------------------------------------
// Element-wise kernels against scalar loops of their formulas.

// A kernel over up to three inputs a, b, c and the output y (which some
// kernels also read); `alias` lists the inputs that y may be.
struct ElementCase {
  std::string name;
  std::function<void(int, const float*, const float*, const float*, float*)>
      kernel;
  std::function<float(float a, float b, float c, float y)> formula;
  std::vector<int> alias;
};

std::vector<ElementCase> ElementCases() {
  std::vector<ElementCase> cases = {
      {"LeakyRelu",
       [](int n, const float* a, const float*, const float*, float* y) {
         VectorLeakyRelu(n, a, y, 0.2f);
       },
       [](float a, float, float, float) { return a < 0 ? a * 0.2f : a; },
       {0}},
      {"Relu",
       [](int n, const float* a, const float*, const float*, float* y) {
         VectorLeakyRelu(n, a, y, 0.0f);
       },
       [](float a, float, float, float) { return a < 0 ? a * 0.0f : a; },
       {0}},
      {"SoftSign",
       [](int n, const float* a, const float*, const float*, float* y) {
         VectorSoftSign(n, a, y);
       },
       [](float a, float, float, float) {
         return a > 0 ? a / (a + 1.0f) : a / (1.0f - a);
       },
       {0}},
      {"Tanh",
       [](int n, const float* a, const float*, const float*, float* y) {
         VectorTanh(n, a, y, false);
       },
       [](float a, float, float, float) { return RationalTanh(a); },
       {0}},
      {"TanhApproximate",
       [](int n, const float* a, const float*, const float*, float* y) {
         VectorTanh(n, a, y, true);
       },
       [](float a, float, float, float) { return RationalTanh(a); },
       {0}},
      {"MulAddVector",
       [](int n, const float* a, const float* b, const float* c, float* y) {
         VectorMulAddVector(n, a, b, c, y);
       },
       [](float a, float b, float c, float) { return a * b + c; },
       {0, 1, 2}},
      {"Interpolate",
       [](int n, const float* a, const float* b, const float*, float* y) {
         VectorInterpolate(n, a, b, y);
       },
       [](float z, float h, float, float x) { return (x - h) * z + h; },
       {}},
      {"MulAddMul",
       [](int n, const float* a, const float* b, const float* c, float* y) {
         VectorMulAddMul(n, a, b, c, y);
       },
       [](float f, float i, float g, float c) { return i * g + c * f; },
       {}},
  };
  // The arithmetic family, with and without accumulate; s = 1.75.
  struct Arith {
    const char* name;
    void (*scalar_vector)(int, float, const float*, float*, bool);
    void (*vector_scalar)(int, const float*, float, float*, bool);
    void (*vector_vector)(int, const float*, const float*, float*, bool);
    float (*op)(float, float);
  };
  const Arith arith[] = {
      {"Add", ScalarAddVector<float, void>, VectorAddScalar<float, void>,
       VectorAddVector<float, void>, [](float a, float b) { return a + b; }},
      {"Sub", ScalarSubVector<float, void>, VectorSubScalar<float, void>,
       VectorSubVector<float, void>, [](float a, float b) { return a - b; }},
      {"CwiseMul", ScalarCwiseMulVector<float, void>,
       VectorCwiseMulScalar<float, void>, VectorCwiseMulVector<float, void>,
       [](float a, float b) { return a * b; }},
  };
  const float s = 1.75f;
  for (const Arith& k : arith) {
    for (bool acc : {false, true}) {
      const std::string suffix = std::string(k.name) + (acc ? "Acc" : "");
      auto op = k.op;
      auto finish = [acc](float r, float y) { return acc ? r + y : r; };
      cases.push_back(
          {"Scalar" + suffix + "Vector",
           [=](int n, const float* a, const float*, const float*, float* y) {
             k.scalar_vector(n, s, a, y, acc);
           },
           [=](float a, float, float, float y) { return finish(op(s, a), y); },
           acc ? std::vector<int>{} : std::vector<int>{0}});
      cases.push_back(
          {"Vector" + suffix + "Scalar",
           [=](int n, const float* a, const float*, const float*, float* y) {
             k.vector_scalar(n, a, s, y, acc);
           },
           [=](float a, float, float, float y) { return finish(op(a, s), y); },
           acc ? std::vector<int>{} : std::vector<int>{0}});
      cases.push_back({"Vector" + suffix + "Vector",
                       [=](int n, const float* a, const float* b, const float*,
                           float* y) { k.vector_vector(n, a, b, y, acc); },
                       [=](float a, float b, float, float y) {
                         return finish(op(a, b), y);
                       },
                       acc ? std::vector<int>{} : std::vector<int>{0, 1}});
    }
  }
  return cases;
}

TEST(ElementKernelTest, EqualTheirFormulaAtEveryLengthAndOffset) {
  const Array a0 = RandomArray(1, 4.0f, true);
  const Array b0 = RandomArray(2, 4.0f, true);
  const Array c0 = RandomArray(3, 4.0f, false);
  const Array y0 = RandomArray(4, 4.0f, false);
  for (const ElementCase& k : ElementCases()) {
    for (int offset = 0; offset <= kMaxOffset; ++offset) {
      for (int n = 0; n <= kMaxLength; ++n) {
        Array y = y0;
        float* out = y.v + offset;
        k.kernel(n, a0.v + offset, b0.v + offset, c0.v + offset, out);
        for (int i = 0; i < kSpan; ++i) {
          const int e = i - offset;
          const float want = e >= 0 && e < n
                                 ? k.formula(a0.v[i], b0.v[i], c0.v[i], y0.v[i])
                                 : y0.v[i];
          ASSERT_TRUE(SameFloat(y.v[i], want))
              << k.name << " offset " << offset << " n " << n << " element "
              << e << ": " << y.v[i] << " vs " << want;
        }
      }
    }
  }
}

TEST(ElementKernelTest, InPlaceGivesTheSameBitsAsOutOfPlace) {
  const Array in[3] = {RandomArray(5, 12.0f, true), RandomArray(6, 3.0f, true),
                       RandomArray(7, 3.0f, false)};
  for (const ElementCase& k : ElementCases()) {
    for (int which : k.alias) {
      for (int n : {1, 7, 8, 9, 16, 37}) {
        Array out = RandomArray(8, 1.0f, false);
        k.kernel(n, in[0].v + 3, in[1].v + 3, in[2].v + 3, out.v + 3);
        Array inputs[3] = {in[0], in[1], in[2]};
        float* y = inputs[which].v + 3;
        k.kernel(n, inputs[0].v + 3, inputs[1].v + 3, inputs[2].v + 3, y);
        for (int i = 0; i < n; ++i) {
          ASSERT_TRUE(SameFloat(y[i], out.v[3 + i]))
              << k.name << " aliasing input " << which << " n " << n;
        }
      }
    }
  }
}

TEST(ElementKernelTest, MatrixVectorFormsApplyTheVectorToEveryRow) {
  struct MatrixKernel {
    const char* name;
    void (*vm)(int, int, const float*, const float*, float*, bool);
    void (*mv)(int, int, const float*, const float*, float*, bool);
    float (*op)(float, float);
  };
  const MatrixKernel kernels[] = {
      {"Add", VectorAddMatrix<float, void>, MatrixAddVector<float, void>,
       [](float a, float b) { return a + b; }},
      {"Sub", VectorSubMatrix<float, void>, MatrixSubVector<float, void>,
       [](float a, float b) { return a - b; }},
      {"CwiseMul", VectorCwiseMulMatrix<float, void>,
       MatrixCwiseMulVector<float, void>,
       [](float a, float b) { return a * b; }},
  };
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
  for (const MatrixKernel& k : kernels) {
    for (int rows : {0, 1, 3}) {
      for (int cols : {0, 1, 5, 8, 13, 37}) {
        for (bool acc : {false, true}) {
          std::vector<float> m(rows * cols + 3), v(cols + 3),
              y0(rows * cols + 3);
          for (float& x : m) x = dist(gen);
          for (float& x : v) x = dist(gen);
          for (float& x : y0) x = dist(gen);
          std::vector<float> y_vm = y0, y_mv = y0, y_in_place = m;
          k.vm(rows, cols, v.data() + 1, m.data() + 1, y_vm.data() + 1, acc);
          k.mv(rows, cols, m.data() + 1, v.data() + 1, y_mv.data() + 1, acc);
          if (!acc) {
            k.mv(rows, cols, y_in_place.data() + 1, v.data() + 1,
                 y_in_place.data() + 1, false);
          }
          for (int i = 0; i < rows * cols + 3; ++i) {
            const int e = i - 1;
            const bool inside = e >= 0 && e < rows * cols;
            const float vj = inside ? v[1 + e % cols] : 0.0f;
            float want_vm = inside ? k.op(vj, m[i]) : y0[i];
            float want_mv = inside ? k.op(m[i], vj) : y0[i];
            if (inside && acc) {
              want_vm = want_vm + y0[i];
              want_mv = want_mv + y0[i];
            }
            ASSERT_TRUE(SameFloat(y_vm[i], want_vm))
                << k.name << " vm " << rows << "x" << cols << " " << i;
            ASSERT_TRUE(SameFloat(y_mv[i], want_mv))
                << k.name << " mv " << rows << "x" << cols << " " << i;
            if (!acc && inside) {
              ASSERT_TRUE(SameFloat(y_in_place[i], want_mv)) << k.name;
            }
          }
        }
      }
    }
  }
}

TEST(ElementKernelTest, IntegerAddsWrapAround) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  std::vector<int32_t> a(19), b(19), y(19, 5);
  for (int i = 0; i < 19; ++i) {
    a[i] = big - i;
    b[i] = i * 3 - 7;
  }
  VectorAddVector<int32_t, void>(19, a.data(), b.data(), y.data(), false);
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(y[i], static_cast<int32_t>(static_cast<uint32_t>(a[i]) +
                                         static_cast<uint32_t>(b[i])));
  }
  // A 3 x 10 matrix plus a vector, accumulated onto 1s.
  std::vector<int32_t> m(30), v(10), out(30, 1);
  for (int i = 0; i < 30; ++i) m[i] = i % 2 ? big : -i;
  for (int j = 0; j < 10; ++j) v[j] = j + 1;
  MatrixAddVector<int32_t, void>(3, 10, m.data(), v.data(), out.data(), true);
  for (int i = 0; i < 30; ++i) {
    const uint32_t want =
        static_cast<uint32_t>(m[i]) + static_cast<uint32_t>(v[i % 10]) + 1u;
    EXPECT_EQ(out[i], static_cast<int32_t>(want)) << i;
  }
}

// ---------------------------------------------------------------------------
// Comparisons.

template <typename T>
struct Relation {
  const char* name;
  void (*vs)(int, const T*, T, int32_t*);
  void (*vv)(int, const T*, const T*, int32_t*);
  void (*mv)(int, int, const T*, const T*, int32_t*);
  bool (*holds)(T, T);
};

template <typename T>
std::vector<Relation<T>> Relations() {
  return {
      {"Equal", VectorEqualScalar<T, void>, VectorEqualVector<T, void>,
       MatrixEqualVector<T, void>, [](T a, T b) { return a == b; }},
      {"NotEqual", VectorNotEqualScalar<T, void>, VectorNotEqualVector<T, void>,
       MatrixNotEqualVector<T, void>, [](T a, T b) { return a != b; }},
      {"Greater", VectorGreaterScalar<T, void>, VectorGreaterVector<T, void>,
       MatrixGreaterVector<T, void>, [](T a, T b) { return a > b; }},
      {"GreaterEqual", VectorGreaterEqualScalar<T, void>,
       VectorGreaterEqualVector<T, void>, MatrixGreaterEqualVector<T, void>,
       [](T a, T b) { return a >= b; }},
      {"Less", VectorLessScalar<T, void>, VectorLessVector<T, void>,
       MatrixLessVector<T, void>, [](T a, T b) { return a < b; }},
      {"LessEqual", VectorLessEqualScalar<T, void>,
       VectorLessEqualVector<T, void>, MatrixLessEqualVector<T, void>,
       [](T a, T b) { return a <= b; }},
  };
}

// Values drawn from a small set, so that equal pairs are frequent.
template <typename T>
std::vector<T> SmallSetValues(uint32_t seed, int count,
                              const std::vector<T>& set) {
  std::mt19937 gen(seed);
  std::vector<T> out(count);
  for (T& x : out) x = set[gen() % set.size()];
  return out;
}

template <typename T>
void CheckRelations(const std::vector<T>& set) {
  const int kCount = kMaxLength + kMaxOffset;
  const std::vector<T> a = SmallSetValues<T>(11, kCount, set);
  const std::vector<T> b = SmallSetValues<T>(12, kCount, set);
  for (const Relation<T>& r : Relations<T>()) {
    for (int offset = 0; offset <= kMaxOffset; ++offset) {
      for (int n = 0; n <= kMaxLength; ++n) {
        std::vector<int32_t> vs(n + 1, 7), vv(n + 1, 7);
        r.vs(n, a.data() + offset, set[1], vs.data());
        r.vv(n, a.data() + offset, b.data() + offset, vv.data());
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(vs[i], r.holds(a[offset + i], set[1]) ? 1 : 0)
              << r.name << " scalar " << n << " " << i;
          ASSERT_EQ(vv[i], r.holds(a[offset + i], b[offset + i]) ? 1 : 0)
              << r.name << " vector " << n << " " << i;
        }
        EXPECT_EQ(vs[n], 7);
        EXPECT_EQ(vv[n], 7);
      }
    }
    const int rows = 3, cols = 13;
    std::vector<int32_t> mv(rows * cols);
    r.mv(rows, cols, a.data(), b.data(), mv.data());
    for (int i = 0; i < rows * cols; ++i) {
      ASSERT_EQ(mv[i], r.holds(a[i], b[i % cols]) ? 1 : 0) << r.name << i;
    }
  }
}

TEST(ComparisonTest, FloatRelationsFollowIeeeRules) {
  CheckRelations<float>({-1.5f, 0.0f, -0.0f, 2.0f, kNaN, kInf, -kInf});
}

TEST(ComparisonTest, IntRelationsIncludingTheExtremes) {
  CheckRelations<int>({std::numeric_limits<int>::min(), -1, 0, 1, 7,
                       std::numeric_limits<int>::max()});
}

TEST(ComparisonTest, NaNScalarIsEqualToNothing) {
  const std::vector<float> x = {1.0f, kNaN, 0.0f, -2.0f, kInf, 3.0f,
                                4.0f, 5.0f, 6.0f, 7.0f,  8.0f};
  std::vector<int32_t> eq(x.size(), 7), ne(x.size(), 7);
  VectorEqualScalar<float, void>(x.size(), x.data(), kNaN, eq.data());
  VectorNotEqualScalar<float, void>(x.size(), x.data(), kNaN, ne.data());
  EXPECT_EQ(eq, std::vector<int32_t>(x.size(), 0));
  EXPECT_EQ(ne, std::vector<int32_t>(x.size(), 1));
}

// ---------------------------------------------------------------------------
// Activations with a fixed result.

TEST(ActivationTest, PointValues) {
  float y[3];
  const float leaky_in[3] = {-1.0f, 0.0f, kNaN};
  VectorLeakyRelu(3, leaky_in, y, 0.2f);
  EXPECT_EQ(y[0], -1.0f * 0.2f);
  EXPECT_FLOAT_EQ(y[0], -0.2f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_TRUE(std::isnan(y[2]));

  const float soft_in[3] = {1.0f, -1.0f, 0.0f};
  VectorSoftSign(3, soft_in, y);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], -0.5f);
  EXPECT_EQ(y[2], 0.0f);

  const float tanh_in[3] = {10.0f, -10.0f, 9.0f};
  VectorTanh(3, tanh_in, y, false);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[1], -1.0f);
  EXPECT_EQ(y[2], 1.0f);

  const float zero = 0.0f;
  VectorSigmoid(1, &zero, y, true);
  EXPECT_EQ(y[0], 0.5f);

  const float gelu_in[2] = {0.0f, 1.0f};
  VectorGelu(2, gelu_in, y, false);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_NEAR(y[1], 0.8413f, 1e-4);
  VectorGelu(2, gelu_in, y, true);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_NEAR(y[1], 0.8412f, 1e-4);

  const float big[2] = {1000.0f, 1000.0f};
  VectorSoftmax(2, big, y);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], 0.5f);
  const float zeros[2] = {0.0f, 0.0f};
  VectorLogSoftmax(2, zeros, y);
  EXPECT_NEAR(y[0], -0.6931f, 1e-4);
  EXPECT_EQ(y[0], y[1]);
}

TEST(ActivationTest, SigmoidIsTheRoundedDoubleAtEveryOffsetAndForBothFlags) {
  const Array x = RandomArray(21, 30.0f, true);
  std::vector<float> first(kMaxLength);
  for (int offset = 0; offset <= kMaxOffset; ++offset) {
    for (bool approximate : {false, true}) {
      Array y = RandomArray(22, 1.0f, false);
      VectorSigmoid(kMaxLength, x.v + offset, y.v + 7 - offset, approximate);
      for (int i = 0; i < kMaxLength; ++i) {
        const double d = x.v[offset + i];
        const float want = static_cast<float>(1.0 / (1.0 + std::exp(-d)));
        ASSERT_TRUE(SameFloat(y.v[7 - offset + i], want)) << offset << " " << i;
      }
    }
  }
  // In place.
  Array in_place = x;
  VectorSigmoid(kMaxLength, in_place.v + 1, in_place.v + 1, false);
  for (int i = 0; i < kMaxLength; ++i) {
    const float want =
        static_cast<float>(1.0 / (1.0 + std::exp(-double(x.v[1 + i]))));
    ASSERT_TRUE(SameFloat(in_place.v[1 + i], want));
  }
}

TEST(ActivationTest, SoftmaxAndLogSoftmaxMatchDoubleAndIgnoreTheOffset) {
  for (int n : {1, 2, 7, 8, 9, 31, 37}) {
    const Array x = RandomArray(30 + n, 20.0f, false);
    std::vector<float> soft0, log0;
    for (int offset = 0; offset <= kMaxOffset; ++offset) {
      // The input sits at `offset`, the output at another place.
      Array ys = RandomArray(1, 1.0f, false), yl = ys;
      Array shifted;
      std::memcpy(shifted.v + offset, x.v, sizeof(float) * n);
      VectorSoftmax(n, shifted.v + offset, ys.v + (offset * 3) % 8);
      VectorLogSoftmax(n, shifted.v + offset, yl.v + (offset * 5) % 8);
      std::vector<float> soft(ys.v + (offset * 3) % 8,
                              ys.v + (offset * 3) % 8 + n);
      std::vector<float> log(yl.v + (offset * 5) % 8,
                             yl.v + (offset * 5) % 8 + n);
      double max = -HUGE_VAL, sum = 0;
      for (int i = 0; i < n; ++i) max = std::max(max, double(x.v[i]));
      for (int i = 0; i < n; ++i) sum += std::exp(double(x.v[i]) - max);
      for (int i = 0; i < n; ++i) {
        const double p = std::exp(double(x.v[i]) - max) / sum;
        EXPECT_NEAR(soft[i], p, 1e-5 * p) << n << " " << i;
        EXPECT_NEAR(log[i], double(x.v[i]) - max - std::log(sum), 1e-5);
      }
      if (offset == 0) {
        soft0 = soft;
        log0 = log;
      } else {
        EXPECT_EQ(std::memcmp(soft.data(), soft0.data(), 4 * n), 0) << n;
        EXPECT_EQ(std::memcmp(log.data(), log0.data(), 4 * n), 0) << n;
      }
      // In place gives the same bits.
      VectorSoftmax(n, shifted.v + offset, shifted.v + offset);
      EXPECT_EQ(std::memcmp(shifted.v + offset, soft0.data(), 4 * n), 0);
      std::memcpy(shifted.v + offset, x.v, sizeof(float) * n);
      VectorLogSoftmax(n, shifted.v + offset, shifted.v + offset);
      EXPECT_EQ(std::memcmp(shifted.v + offset, log0.data(), 4 * n), 0);
    }
  }
}

TEST(ActivationTest, LogSoftmaxOfALongRowCrossesItsScratchChunks) {
  std::vector<float> x(1000), y(1000);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  for (float& v : x) v = dist(gen);
  VectorLogSoftmax(1000, x.data(), y.data());
  double max = -HUGE_VAL, sum = 0;
  for (float v : x) max = std::max(max, double(v));
  for (float v : x) sum += std::exp(double(v) - max);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_NEAR(y[i], double(x[i]) - max - std::log(sum), 1e-5) << i;
  }
}

TEST(ActivationTest, GeluFormsEqualTheirFormulaAndTheDoubleReference) {
  std::vector<float> x;
  for (int i = 0; i <= 2000; ++i) x.push_back(-10.0f + i * 0.01f);
  x.push_back(kInf);
  x.push_back(-kInf);
  x.push_back(1e20f);
  const int n = x.size();
  for (int offset = 0; offset <= 3; ++offset) {
    std::vector<float> in(n + offset), exact(n + offset), approx(n + offset);
    std::copy(x.begin(), x.end(), in.begin() + offset);
    VectorGelu(n, in.data() + offset, exact.data() + offset, false);
    VectorGelu(n, in.data() + offset, approx.data() + offset, true);
    for (int i = 0; i < n; ++i) {
      const float v = x[i];
      const float want_exact = (v * 0.5f) * (erff(0.70710677f * v) + 1.0f);
      const float z = ((v * (v * v)) * 0.044715f + v) * 0.7978846f;
      const float want_approx = (v * 0.5f) * (1.0f + RationalTanh(z));
      ASSERT_TRUE(SameFloat(exact[offset + i], want_exact)) << v;
      ASSERT_TRUE(SameFloat(approx[offset + i], want_approx)) << v;
      if (std::fabs(v) <= 10.0f) {
        const double d = v;
        EXPECT_NEAR(exact[offset + i],
                    0.5 * d * (1 + std::erf(d / std::sqrt(2.0))), 1e-5)
            << v;
        const double t =
            std::tanh(std::sqrt(2.0 / M_PI) * (d + 0.044715 * d * d * d));
        EXPECT_NEAR(approx[offset + i], 0.5 * d * (1 + t), 1e-5) << v;
      }
    }
  }
  // Above 9 the factor is exactly 2, below -9 exactly 0.
  const float ends[2] = {20.0f, -20.0f};
  float y[2];
  VectorGelu(2, ends, y, true);
  EXPECT_EQ(y[0], 20.0f);
  EXPECT_EQ(y[1], -0.0f);
  EXPECT_EQ(std::signbit(y[1]), true);
}

TEST(ActivationTest, InPlaceGeluSoftmaxFamilyMatchOutOfPlace) {
  const Array x = RandomArray(40, 6.0f, false);
  for (bool approximate : {false, true}) {
    Array out = x, in_place = x;
    VectorGelu(kMaxLength, x.v + 2, out.v + 2, approximate);
    VectorGelu(kMaxLength, in_place.v + 2, in_place.v + 2, approximate);
    EXPECT_EQ(std::memcmp(out.v, in_place.v, sizeof(out.v)), 0);
  }
}

// ---------------------------------------------------------------------------
// Reductions.

// The fixed summation order: pairs of four lanes over blocks of eight,
// joined, a last block of four, lanes (0 + 2) + (1 + 3), then the rest.
float DotModel(int n, const float* a, const float* b) {
  if (n < 4) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
  }
  float l0[4] = {0, 0, 0, 0}, l1[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 4; ++j) {
      l0[j] = l0[j] + a[i + j] * b[i + j];
      l1[j] = l1[j] + a[i + 4 + j] * b[i + 4 + j];
    }
  }
  float l[4];
  for (int j = 0; j < 4; ++j) l[j] = l0[j] + l1[j];
  if (i + 4 <= n) {
    for (int j = 0; j < 4; ++j) l[j] = l[j] + a[i + j] * b[i + j];
    i += 4;
  }
  float s = (l[0] + l[2]) + (l[1] + l[3]);
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

TEST(ReductionTest, DotProductFollowsTheFourLaneOrder) {
  const Array a = RandomArray(50, 100.0f, false);
  const Array b = RandomArray(51, 100.0f, false);
  for (int n = 0; n <= 40; ++n) {
    for (int offset : {0, 3}) {
      float out = 123.0f;
      VectorDotVector(n, a.v + offset, b.v + offset, &out, false);
      const float want = DotModel(n, a.v + offset, b.v + offset);
      ASSERT_TRUE(SameFloat(out, want)) << n;
      float acc = 2.5f;
      VectorDotVector(n, a.v + offset, b.v + offset, &acc, true);
      ASSERT_TRUE(SameFloat(acc, 2.5f + want)) << n;
    }
  }
  float zero = 9.0f;
  VectorDotVector(0, a.v, b.v, &zero, false);
  EXPECT_EQ(zero, 0.0f);
}

TEST(ReductionTest, DotProductOrderIsNotTheSequentialOne) {
  // Catches a plain running sum: the lane order gives another rounding.
  const float a[5] = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f};
  const float b[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float out;
  VectorDotVector(5, a, b, &out, false);
  EXPECT_EQ(out, (1e8f + -1e8f) + (1.0f + 1.0f) + 1.0f);
}

TEST(ReductionTest, MinMaxPassesOverNaN) {
  struct Case {
    std::vector<float> x;
    float min, max;
  };
  const Case cases[] = {
      {{3.0f}, 3.0f, 3.0f},
      {{kNaN, 2.0f, -1.0f}, -1.0f, 2.0f},
      {{2.0f, kNaN, -7.5f, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, -8.0f, kNaN},
       -8.0f,
       4.0f},
      {{kInf, kInf}, kInf, kInf},
      {{-kInf, kNaN, 5.0f, 1, 2, 3, 4, 5, 6, 7}, -kInf, 7.0f},
  };
  for (const Case& c : cases) {
    float mn = 0, mx = 0;
    VectorMinMax(c.x.size(), c.x.data(), &mn, &mx);
    EXPECT_EQ(mn, c.min);
    EXPECT_EQ(mx, c.max);
  }
  std::vector<float> all_nan(13, kNaN);
  float mn = 0, mx = 0;
  VectorMinMax(13, all_nan.data(), &mn, &mx);
  EXPECT_TRUE(std::isnan(mn));
  EXPECT_TRUE(std::isnan(mx));
  // Random data against a plain scan.
  const Array r = RandomArray(60, 50.0f, false);
  for (int n = 1; n <= kMaxLength; ++n) {
    float lo = r.v[0], hi = r.v[0];
    for (int i = 1; i < n; ++i) {
      lo = std::min(lo, r.v[i]);
      hi = std::max(hi, r.v[i]);
    }
    VectorMinMax(n, r.v, &mn, &mx);
    EXPECT_EQ(mn, lo);
    EXPECT_EQ(mx, hi);
  }
}

TEST(ReductionTest, RowMomentsFollowTheirOrder) {
  std::mt19937 gen(70);
  std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
  for (int rows : {1, 2, 5, 17}) {
    for (int cols : {1, 7, 8, 21}) {
      std::vector<float> x(rows * cols);
      for (float& v : x) v = dist(gen);
      x[0] = 2.0f;  // a constant first column when rows == 1... and below
      for (bool deviation : {false, true}) {
        std::vector<float> mean(cols, 9.0f), var(cols, 9.0f);
        RowMoments(rows, cols, x.data(), mean.data(), var.data(), deviation);
        for (int c = 0; c < cols; ++c) {
          float s = 0.0f, q = 0.0f;
          for (int r = 0; r < rows; ++r) {
            s = s + x[r * cols + c];
            q = q + x[r * cols + c] * x[r * cols + c];
          }
          const float count = static_cast<float>(rows);
          const float m = s / count;
          float v = q / count - m * m;
          if (double(v) < 1e-10) v = 1e-10f;
          if (deviation) v = std::sqrt(v);
          ASSERT_TRUE(SameFloat(mean[c], m)) << rows << " " << cols << " " << c;
          ASSERT_TRUE(SameFloat(var[c], v)) << rows << " " << cols << " " << c;
        }
      }
    }
  }
}

TEST(ReductionTest, RowMomentsEdgeCases) {
  const float row[3] = {1.5f, -2.0f, 0.25f};
  float mean[3], var[3];
  RowMoments(1, 3, row, mean, var, false);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(mean[c], row[c]);
    EXPECT_EQ(var[c], 1e-10f);
  }
  RowMoments(1, 3, row, mean, var, true);
  EXPECT_NEAR(var[0], 1e-5, 1e-9);
  RowMoments(0, 3, row, mean, var, false);
  EXPECT_TRUE(std::isnan(mean[0]));
  EXPECT_TRUE(std::isnan(var[0]));
}

TEST(FillTest, BroadcastRowsAndZero) {
  const float v[3] = {1.0f, -2.0f, 3.0f};
  std::vector<float> m(10, 7.0f);
  BroadcastRows(3, 3, v, m.data());
  EXPECT_EQ(m, (std::vector<float>{1, -2, 3, 1, -2, 3, 1, -2, 3, 7}));
  const int32_t iv[2] = {4, -5};
  std::vector<int32_t> im(5, 9);
  BroadcastRows(2, 2, iv, im.data());
  EXPECT_EQ(im, (std::vector<int32_t>{4, -5, 4, -5, 9}));
  VectorZero(9, m.data());
  EXPECT_EQ(m, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_FALSE(std::signbit(m[0]));
}

TEST(CountTest, NonPositiveCountsWriteNothing) {
  std::vector<float> a(16, 1.0f), y(16, 42.0f);
  std::vector<int32_t> out(16, 42);
  for (int n : {0, -1, -8}) {
    VectorLeakyRelu(n, a.data(), y.data(), 0.1f);
    VectorSoftSign(n, a.data(), y.data());
    VectorSigmoid(n, a.data(), y.data(), false);
    VectorTanh(n, a.data(), y.data(), false);
    VectorGelu(n, a.data(), y.data(), true);
    VectorGelu(n, a.data(), y.data(), false);
    VectorAddVector<float, void>(n, a.data(), a.data(), y.data(), true);
    MatrixAddVector<float, void>(n, 4, a.data(), a.data(), y.data(), false);
    MatrixAddVector<float, void>(4, n, a.data(), a.data(), y.data(), false);
    VectorCwiseMulMatrix<float, void>(2, n, a.data(), a.data(), y.data(),
                                      false);
    VectorEqualVector<float, void>(n, a.data(), a.data(), out.data());
    MatrixLessVector<int, void>(3, n, out.data(), out.data(), out.data());
    BroadcastRows(2, n, a.data(), y.data());
    VectorZero(n, y.data());
    VectorMulAddMul(n, a.data(), a.data(), a.data(), y.data());
    VectorInterpolate(n, a.data(), a.data(), y.data());
    VectorMulAddVector(n, a.data(), a.data(), a.data(), y.data());
    float mn = 5, mx = 5;
    VectorMinMax(n, a.data(), &mn, &mx);
    EXPECT_EQ(mn, 5);
    RowMoments(3, n, a.data(), y.data(), y.data(), false);
  }
  EXPECT_EQ(y, std::vector<float>(16, 42.0f));
  EXPECT_EQ(out, std::vector<int32_t>(16, 42));
}

// ---------------------------------------------------------------------------
// Cell kernels and the exported functions.

TEST(CellKernelTest, GateExtremes) {
  const float h[4] = {1.0f, -2.0f, 3.0f, 0.5f};
  const float ones[4] = {1, 1, 1, 1}, zeros[4] = {0, 0, 0, 0};
  float x[4] = {9.0f, 8.0f, -7.0f, 6.5f};
  VectorInterpolate(4, ones, h, x);
  EXPECT_EQ(std::vector<float>(x, x + 4),
            (std::vector<float>{9.0f, 8.0f, -7.0f, 6.5f}));
  VectorInterpolate(4, zeros, h, x);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(h, h + 4));

  const float f[4] = {0.5f, 2.0f, -1.0f, 0.0f};
  const float i[4] = {1.5f, 2.5f, 3.0f, -1.0f};
  const float g[4] = {2.0f, -2.0f, 0.25f, 4.0f};
  float c[4] = {3.0f, 4.0f, 5.0f, 6.0f};
  VectorMulAddMul(4, zeros, i, g, c);
  EXPECT_EQ(std::vector<float>(c, c + 4),
            (std::vector<float>{3.0f, -5.0f, 0.75f, -4.0f}));
  float c2[4] = {3.0f, 4.0f, 5.0f, 6.0f};
  VectorMulAddMul(4, f, zeros, g, c2);
  EXPECT_EQ(std::vector<float>(c2, c2 + 4),
            (std::vector<float>{1.5f, 8.0f, -5.0f, 0.0f}));
}

TEST(ExportedMathTest, ForwardToTheKernels) {
  const float x[3] = {1.0f, 2.0f, -3.0f};
  const float b[3] = {0.5f, 0.25f, 2.0f};
  float y[3] = {10.0f, 20.0f, 30.0f};
  math::ScalarSubVector(3, 4.0f, x, y, true);
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{13, 22, 37}));
  math::ScalarSubVector(3, 4.0f, x, y, false);
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{3, 2, 7}));
  math::ScalarCwiseMulVector(3, 2.0f, x, y, true);
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{5, 6, 1}));
  math::VectorAddVector(3, x, b, y, false);
  EXPECT_EQ(std::vector<float>(y, y + 3),
            (std::vector<float>{1.5f, 2.25f, -1.0f}));
  math::VectorCwiseMulVector(3, x, b, y, true);
  EXPECT_EQ(std::vector<float>(y, y + 3),
            (std::vector<float>{2.0f, 2.75f, -7.0f}));
}

TEST(ArithmeticTest, AccumulateAddsTheResultToTheOutput) {
  const float x = 1.0f;
  float y = 1.0f;
  ScalarAddVector<float, void>(1, 1.0f, &x, &y, true);  // r = 2
  EXPECT_EQ(y, 3.0f);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
