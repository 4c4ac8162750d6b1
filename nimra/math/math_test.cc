/*
 * Runs the math kernels against small models written out in the tests. Kernels of the same shape
 * go into tables of function pointers and formulas, and shared loops take a table through lengths,
 * misalignments and shapes. Results are compared bit for bit where the formula fixes the order of
 * operations, and against a double computation with a tolerance elsewhere. Many outputs are
 * surrounded by known values, so a stray write shows up. Tensor tests build operands through an
 * owner whose buffer is placed after type and dims are set. Refused operands are recognised by
 * exit code and message.
 */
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

#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/backend/dispatch.h"
#include "nimra/utils/basic_utils.h"

namespace zelvar {
namespace nimra {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// 37 is four blocks of eight, one block of four and one single element, so the longest run passes
// through wide loops and a remainder. The lengths below it cover the other remainders.
constexpr int kMaxLength = 37;
constexpr int kMaxOffset = 7;
// 52 elements: the furthest window ends at 7 + 37 = 44, which leaves at least 8 elements behind it
// whose values must survive a kernel call.
constexpr int kSpan = kMaxLength + kMaxOffset + 8;

// Equal bits, or both NaN (the payload of a propagated NaN is not fixed).
bool SameFloat(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  // Comparing the bytes tells -0.0f from 0.0f, which == would treat as equal. Kernels that must
  // keep the sign of a zero, such as the leaky ReLU with slope 0, depend on this.
  return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// A 64-byte aligned array of random floats in [-range, range], with special
// values sprinkled in when asked.
struct alignas(64) Array {
  // Because the array starts on a 64-byte boundary, v + offset is misaligned by exactly offset * 4
  // bytes, so offsets 0 to 7 cover the positions of a float within 32 bytes. The struct is padded
  // from 208 to 256 bytes; sizeof(v) leaves the padding out of comparisons.
  float v[kSpan];
};

// The seed alone decides the random part. The specials are written after all draws, so the
// elements between them are the same with and without the flag.
Array RandomArray(uint32_t seed, float range, bool specials) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  Array a;
  for (float& x : a.v) x = dist(gen);
  if (specials) {
    const float special[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e30f, -1e-30f};
    // One special in every fifth element, cycling through the seven: index 0 gets 0.0f, 10 gets
    // infinity, 20 gets NaN, and 35 starts again with 0.0f. A step of five does not line up with
    // four or eight lanes, so the specials fall into different lanes of a block.
    for (int i = 0; i < kSpan; i += 5) a.v[i] = special[(i / 5) % 7];
  }
  return a;
}

// The rational tanh written out from its formula, one element at a time.
float RationalTanh(float x) {
  float t = x;
  // Both clamps are written as comparisons that are false for NaN, so a NaN reaches the
  // polynomials and comes out as NaN instead of as a limit.
  if (t < -9.0f) t = -9.0f;
  if (t > 9.0f) t = 9.0f;
  // The numerator is odd (t times a polynomial in u up to u^6) and the denominator is even (up to
  // u^3). Both are evaluated from the innermost bracket outwards. Results are compared by bits, so
  // regrouping a term here would break the tests even though the mathematics is unchanged.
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
  // Receives n, then a, b, c and the output. A kernel with fewer inputs ignores the rest, which
  // lets one loop drive unary, binary and ternary kernels.
  std::function<void(int, const float*, const float*, const float*, float*)>
      kernel;
  // The fourth argument is the value the output held before the call. Accumulating and in-place
  // kernels need it; the others leave it unnamed.
  std::function<float(float a, float b, float c, float y)> formula;
  // Indices into {a, b, c}. An empty list keeps the kernel out of the in-place test, because its
  // output is already an input or has its old value added.
  std::vector<int> alias;
};

// Builds 26 cases: eight written by hand, then three operators, each with and without
// accumulation, in scalar-vector, vector-scalar and vector-vector form. Both element-wise tests
// walk this list, so a kernel added here gets the length, offset and guard checks and, through its
// alias list, the aliasing check.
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
         // With slope 0 a negative input gives -0.0f, and minus infinity gives NaN. The formula
         // therefore multiplies by 0.0f as the kernel does; a plain 0.0f would differ in bits.
         VectorLeakyRelu(n, a, y, 0.0f);
       },
       [](float a, float, float, float) { return a < 0 ? a * 0.0f : a; },
       {0}},
      {"SoftSign",
       [](int n, const float* a, const float*, const float*, float* y) {
         // Zero takes the second branch, 0 / (1 - 0), which keeps the sign of -0.0f. Plus infinity
         // gives infinity / infinity, a NaN, and the formula reproduces that.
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
         // The output pointer is the x of the interpolation, both read and written, so the formula
         // takes x from its fourth argument. Input a is the gate z and input b is h.
         VectorInterpolate(n, a, b, y);
       },
       [](float z, float h, float, float x) { return (x - h) * z + h; },
       {}},
      {"MulAddMul",
       [](int n, const float* a, const float* b, const float* c, float* y) {
         // Inputs a, b and c are passed as f, i and g. The kernel's own c is the output array,
         // which is why the formula names its fourth argument c.
         VectorMulAddMul(n, a, b, c, y);
       },
       [](float f, float i, float g, float c) { return i * g + c * f; },
       {}},
  };
  // The arithmetic family, with and without accumulate; s = 1.75.
  struct Arith {
    const char* name;
    // One signature per operand order. The order matters for Sub: scalar-vector must give s - a
    // and vector-scalar a - s, and each is checked with op called in that order.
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
    // The lambdas below capture by value, which copies the whole table entry behind the reference
    // k. The cases can therefore be returned after the local table is gone.
    for (bool acc : {false, true}) {
      const std::string suffix = std::string(k.name) + (acc ? "Acc" : "");
      auto op = k.op;
      // Adds the old output to the finished result. With accumulation an output that shared an
      // input's array would add that input a second time, so those cases get an empty alias list.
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

// Runs each case for 8 offsets and 38 lengths. Inputs and output share the offset, so they are
// misaligned by the same amount. Length 0 is included and must leave the output untouched.
TEST(ElementKernelTest, EqualTheirFormulaAtEveryLengthAndOffset) {
  const Array a0 = RandomArray(1, 4.0f, true);
  const Array b0 = RandomArray(2, 4.0f, true);
  const Array c0 = RandomArray(3, 4.0f, false);
  const Array y0 = RandomArray(4, 4.0f, false);
  for (const ElementCase& k : ElementCases()) {
    for (int offset = 0; offset <= kMaxOffset; ++offset) {
      for (int n = 0; n <= kMaxLength; ++n) {
        // The output starts from y0 again on each run, since accumulating and in-place kernels
        // read it. Carrying over the previous result would make the expected value depend on the
        // loop order.
        Array y = y0;
        float* out = y.v + offset;
        k.kernel(n, a0.v + offset, b0.v + offset, c0.v + offset, out);
        // Walks the whole array and not just the window. For offset 3 and n 8, elements 3 to 10
        // must equal the formula, while 0 to 2 and 11 to 51 must still hold y0.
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
  // The first input reaches beyond +-9, so the clamped part of tanh is also run in place.
  const Array in[3] = {RandomArray(5, 12.0f, true), RandomArray(6, 3.0f, true),
                       RandomArray(7, 3.0f, false)};
  for (const ElementCase& k : ElementCases()) {
    for (int which : k.alias) {
      // Lengths just below, at and above a multiple of eight, plus the longest. With the fixed
      // offset of 3, a wide loop that wrote an element before reading it would show up in the
      // block or at the change to the remainder.
      for (int n : {1, 7, 8, 9, 16, 37}) {
        Array out = RandomArray(8, 1.0f, false);
        k.kernel(n, in[0].v + 3, in[1].v + 3, in[2].v + 3, out.v + 3);
        // Copies the inputs anew for each run, because the call overwrites the array chosen by
        // `which`. The other two stay as the separate-output call saw them, so a difference in
        // bits can come just from the sharing.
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
    // vm puts the vector on the left of the operator and mv the matrix. For Sub the two differ in
    // sign, so a swapped operand order is caught.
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
          // Three spare elements: one before the data and two after it. Starting at data() + 1
          // also moves the rows off the vector's natural alignment.
          std::vector<float> m(rows * cols + 3), v(cols + 3),
              y0(rows * cols + 3);
          for (float& x : m) x = dist(gen);
          for (float& x : v) x = dist(gen);
          for (float& x : y0) x = dist(gen);
          std::vector<float> y_vm = y0, y_mv = y0, y_in_place = m;
          k.vm(rows, cols, v.data() + 1, m.data() + 1, y_vm.data() + 1, acc);
          k.mv(rows, cols, m.data() + 1, v.data() + 1, y_mv.data() + 1, acc);
          if (!acc) {
            // y_in_place starts as a copy of m, so the matrix is both input and output here. This
            // is left out when accumulating, where the old output would be m itself and not y0.
            k.mv(rows, cols, y_in_place.data() + 1, v.data() + 1,
                 y_in_place.data() + 1, false);
          }
          for (int i = 0; i < rows * cols + 3; ++i) {
            const int e = i - 1;
            const bool inside = e >= 0 && e < rows * cols;
            // e % cols is evaluated only inside the matrix. With cols 0 the product rows * cols is
            // 0, nothing counts as inside, and there is no division by zero.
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
  // a[i] + b[i] is max + 2i - 7. At i = 3 that is max - 1, still in range; at i = 4 it is max + 1
  // and must wrap to the smallest int32. The 19 elements thus hold sums on both sides of the
  // limit.
  for (int i = 0; i < 19; ++i) {
    a[i] = big - i;
    b[i] = i * 3 - 7;
  }
  VectorAddVector<int32_t, void>(19, a.data(), b.data(), y.data(), false);
  for (int i = 0; i < 19; ++i) {
    // The expected sum is formed in uint32, where overflow is defined as wrapping. A signed
    // addition in the test would be undefined for the very values it is meant to check.
    EXPECT_EQ(y[i], static_cast<int32_t>(static_cast<uint32_t>(a[i]) +
                                         static_cast<uint32_t>(b[i])));
  }
  // A 3 x 10 matrix plus a vector, accumulated onto 1s.
  std::vector<int32_t> m(30), v(10), out(30, 1);
  // Odd elements hold the maximum. Element 1 becomes max + 2 + 1 and wraps, while element 0
  // becomes 0 + 1 + 1 = 2. The vector index is i % 10, the column within a row of ten.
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
  // The three kernel forms of a relation share one predicate, `holds`. CheckRelations turns its
  // result into the 1 or 0 that the kernels must write.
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
  // The modulo keeps the index inside the set, so the set must not be empty. With about half a
  // dozen distinct values, two arrays often hold the same value at one index, which random floats
  // would hardly ever do.
  for (T& x : out) x = set[gen() % set.size()];
  return out;
}

// Runs the six relations over all offsets and lengths against the predicate, then once as a 3 x 13
// matrix. The set needs at least two entries, since set[1] serves as the scalar. For the float set
// that is 0.0f, which must compare equal to -0.0f as well.
template <typename T>
void CheckRelations(const std::vector<T>& set) {
  const int kCount = kMaxLength + kMaxOffset;
  const std::vector<T> a = SmallSetValues<T>(11, kCount, set);
  const std::vector<T> b = SmallSetValues<T>(12, kCount, set);
  for (const Relation<T>& r : Relations<T>()) {
    for (int offset = 0; offset <= kMaxOffset; ++offset) {
      for (int n = 0; n <= kMaxLength; ++n) {
        // One element more than n, preset to 7. No relation can produce 7, so the checks after the
        // loop show that the kernel stopped at n, also when n is 0.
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
    // 39 elements fit into the 44 generated, and the first 13 of b serve as the vector. A width of
    // 13 gives each row a block of eight and a remainder.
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
  // The extremes rule out a comparison made from the sign of a difference: max - (-1) overflows to
  // a negative number and would report the maximum as less than -1.
  CheckRelations<int>({std::numeric_limits<int>::min(), -1, 0, 1, 7,
                       std::numeric_limits<int>::max()});
}

TEST(ComparisonTest, NaNScalarIsEqualToNothing) {
  const std::vector<float> x = {1.0f, kNaN, 0.0f, -2.0f, kInf, 3.0f,
                                4.0f, 5.0f, 6.0f, 7.0f,  8.0f};
  // Eleven elements fill a block of eight and leave three, so the NaN rule is checked in both. The
  // NaN inside x must be unequal to the NaN scalar too, hence all ones in ne.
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
  // 10 is clamped to 9, and at 9 the quotient of the two polynomials rounds to exactly 1, so all
  // three results can be compared without a tolerance.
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

  // exp(1000) overflows a float. The kernel has to subtract the maximum first, which leaves exp(0)
  // twice and 0.5 for each.
  const float big[2] = {1000.0f, 1000.0f};
  VectorSoftmax(2, big, y);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_EQ(y[1], 0.5f);
  const float zeros[2] = {0.0f, 0.0f};
  // Two equal inputs have probability one half each, so the result is -ln 2, about -0.6931.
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
      // The output window moves the opposite way to the input: offset 2 reads from element 2 and
      // writes from element 5. Input and output are therefore misaligned by different amounts,
      // unlike in the element-wise table.
      VectorSigmoid(kMaxLength, x.v + offset, y.v + 7 - offset, approximate);
      for (int i = 0; i < kMaxLength; ++i) {
        const double d = x.v[offset + i];
        // Computed in double and rounded to float once. Rounding the exponential or the sum to
        // float as well could change the last bit, and this comparison is exact.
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
      // Multiplying by 3 or 5 modulo 8 passes through each output position once as offset runs
      // from 0 to 7. Offset 1 gives 3 for the softmax and 5 for the logarithm, so input and output
      // positions are mixed.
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
        // The bound is relative, because a probability can be as small as about exp(-40) here and
        // an absolute 1e-5 would accept 0 for it. The logarithm below has moderate values, so an
        // absolute bound is enough.
        EXPECT_NEAR(soft[i], p, 1e-5 * p) << n << " " << i;
        EXPECT_NEAR(log[i], double(x.v[i]) - max - std::log(sum), 1e-5);
      }
      // Offset 0 supplies the reference bits. Later offsets must match them exactly, which means
      // that alignment may not change the order in which the sum is formed.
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
      // The in-place softmax has just overwritten the input, so it is restored before the
      // logarithm runs on the same array.
      std::memcpy(shifted.v + offset, x.v, sizeof(float) * n);
      VectorLogSoftmax(n, shifted.v + offset, shifted.v + offset);
      EXPECT_EQ(std::memcmp(shifted.v + offset, log0.data(), 4 * n), 0);
    }
  }
}

// A row of 1000 is far beyond the lengths used above. The maximum and the sum have to cover the
// whole row: a result normalised over a part of it would miss the double reference by much more
// than 1e-5.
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
  // 2001 points from -10 to 10 in steps of 0.01, followed by three extreme values. 1e20 cubed
  // overflows to infinity in float and must end in the clamp of tanh. Minus infinity gives -inf *
  // 0, a NaN in both the kernel and the formula.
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
      // Two kinds of check follow: the bits must equal the float formula with these brackets, and
      // the values must lie near the true function in double. The first fixes the order of
      // operations, the second shows that the constants are right.
      const float want_exact = (v * 0.5f) * (erff(0.70710677f * v) + 1.0f);
      const float z = ((v * (v * v)) * 0.044715f + v) * 0.7978846f;
      const float want_approx = (v * 0.5f) * (1.0f + RationalTanh(z));
      ASSERT_TRUE(SameFloat(exact[offset + i], want_exact)) << v;
      ASSERT_TRUE(SameFloat(approx[offset + i], want_approx)) << v;
      // The double reference is used just on the grid. At the infinities it would be NaN or
      // infinite, which a difference cannot judge.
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
  // EXPECT_EQ takes 0.0f and -0.0f as equal, so the sign needs its own check. It comes from -10 *
  // (1 + -1), a negative number times zero.
  EXPECT_EQ(std::signbit(y[1]), true);
}

TEST(ActivationTest, InPlaceGeluSoftmaxFamilyMatchOutOfPlace) {
  const Array x = RandomArray(40, 6.0f, false);
  for (bool approximate : {false, true}) {
    // Both arrays start as the same x, so comparing them whole also covers the elements outside
    // the window: a stray write in one call but not in the other would differ.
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
  // Below four elements no lanes are used and the sum starts from 0, so n = 0 returns 0.
  if (n < 4) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
  }
  float l0[4] = {0, 0, 0, 0}, l1[4] = {0, 0, 0, 0};
  int i = 0;
  // For n = 15 this loop takes elements 0 to 7, the block of four takes 8 to 11, and 12 to 14 are
  // added singly. Fewer than eight elements remain after it, so at most one block of four can
  // follow.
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
  // Lanes 0 and 2 are paired before 1 and 3. Any other pairing is the same sum mathematically but
  // may round differently, and the kernel is compared by bits.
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
      // With accumulation the finished product sum is added to the old value in one step. Starting
      // the running sum at 2.5 would round at other places.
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
  // The lanes hold 1e8, 1, -1e8 and 1, which gives 0 + 2, and the fifth element makes 3. A running
  // sum loses the first 1, because floats near 1e8 are 8 apart, and ends at 2.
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
  // The cases put a NaN first, in the middle of a block and last, and the third keeps its minimum
  // at index 9, after the first eight elements. A kernel that started from x[0] without looking
  // would return NaN for the second case.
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
  // Lengths from 1 upwards, so that runs too short for a wide loop and runs with a remainder are
  // both compared with the scan.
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
          // The model adds the rows from top to bottom in float, for the values and for their
          // squares. Both sums round at each step, so a kernel that visited the rows in another
          // order could differ in the last bits.
          float s = 0.0f, q = 0.0f;
          for (int r = 0; r < rows; ++r) {
            s = s + x[r * cols + c];
            q = q + x[r * cols + c] * x[r * cols + c];
          }
          const float count = static_cast<float>(rows);
          const float m = s / count;
          float v = q / count - m * m;
          // The floor is applied before the square root, so the smallest deviation is about 1e-5.
          // A NaN fails this comparison and stays NaN.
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
  // With one row the mean is the value itself and the variance x * x - x * x = 0, which the floor
  // raises to 1e-10.
  RowMoments(1, 3, row, mean, var, false);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(mean[c], row[c]);
    EXPECT_EQ(var[c], 1e-10f);
  }
  RowMoments(1, 3, row, mean, var, true);
  EXPECT_NEAR(var[0], 1e-5, 1e-9);
  // No rows means 0 / 0 for mean and variance. Unlike an empty column count, this case does write
  // its outputs.
  RowMoments(0, 3, row, mean, var, false);
  EXPECT_TRUE(std::isnan(mean[0]));
  EXPECT_TRUE(std::isnan(var[0]));
}

TEST(FillTest, BroadcastRowsAndZero) {
  const float v[3] = {1.0f, -2.0f, 3.0f};
  // One element more than the 3 x 3 matrix needs; its 7 must survive both the broadcast and the
  // zero fill.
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
  // Negative counts stand beside 0 because a loop that treated n as unsigned, or one that tested
  // for n != 0, would run far past the arrays.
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
    // Uses out as both inputs and the output. If anything were written it would be 0, since 42 <
    // 42 is false, and the final comparison with 42 would fail.
    MatrixLessVector<int, void>(3, n, out.data(), out.data(), out.data());
    BroadcastRows(2, n, a.data(), y.data());
    VectorZero(n, y.data());
    VectorMulAddMul(n, a.data(), a.data(), a.data(), y.data());
    VectorInterpolate(n, a.data(), a.data(), y.data());
    VectorMulAddVector(n, a.data(), a.data(), a.data(), y.data());
    float mn = 5, mx = 5;
    VectorMinMax(n, a.data(), &mn, &mx);
    EXPECT_EQ(mn, 5);
    // The column count is the empty one here. Zero rows would write NaN, as ReductionTest checks,
    // and so cannot be part of this test.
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
  // A gate of 1 gives (x - h) + h, which is exact for these small values and returns x. A gate of
  // 0 leaves h, so the second call shows which argument the gate favours.
  VectorInterpolate(4, ones, h, x);
  EXPECT_EQ(std::vector<float>(x, x + 4),
            (std::vector<float>{9.0f, 8.0f, -7.0f, 6.5f}));
  VectorInterpolate(4, zeros, h, x);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(h, h + 4));

  const float f[4] = {0.5f, 2.0f, -1.0f, 0.0f};
  const float i[4] = {1.5f, 2.5f, 3.0f, -1.0f};
  const float g[4] = {2.0f, -2.0f, 0.25f, 4.0f};
  float c[4] = {3.0f, 4.0f, 5.0f, 6.0f};
  // With f = 0 the old c drops out and i * g remains: 1.5 * 2 = 3, 2.5 * -2 = -5. The second call
  // sets i to 0 instead, leaving c * f, and uses a new array because this one is overwritten.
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
  // The calls share y, so their order matters. 4 - x is {3, 2, 7}, which on top of {10, 20, 30}
  // gives {13, 22, 37}; the next call, without accumulation, leaves just {3, 2, 7} for the
  // doubling that follows. The values chosen are exact in float.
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

// ---------------------------------------------------------------------------
// Int8 quantisation and block-sparse weights.

// The line of a failed engine check in the product and quantisation code: no
// text follows the line number.
const char kMathCheck[] = "FATAL  Check failed at nimra/math/math:[0-9]+ \n$";

// A tensor with a 64-byte aligned buffer of its own, laid out as the arena
// lays it out (data, then indices and scales).
template <typename T>
class OwnedTensor {
 public:
  // An edge and the constant flag matter for weights that the product may offer for prepacking;
  // other tensors use the defaults.
  explicit OwnedTensor(const Edge* edge = nullptr, bool is_const = false)
      : tensor(edge, is_const) {}
  // The buffer belongs to this object and not to the tensor, so a tensor must not be used after
  // its owner is gone. If Place was not called the pointer is null, and free does nothing.
  ~OwnedTensor() { std::free(buffer_); }
  // Allocates and zeroes the buffer once dims, type, quantisation (and the
  // block count of a sparse tensor) are set.
  void Place() {
    // The size is read from the tensor at this moment, hence the need to set type, dims and block
    // count first. At least 64 bytes are taken so that an empty tensor also has a real buffer.
    const size_t bytes = std::max(tensor.BufferSize(), 64);
    buffer_ = utils::AlignedMalloc(bytes);
    std::memset(buffer_, 0, bytes);
    tensor.SetBuffer(buffer_);
  }

  T tensor;

 private:
  void* buffer_ = nullptr;
};

using DenseOwner = std::unique_ptr<OwnedTensor<DenseTensor>>;
using SparseOwner = std::unique_ptr<OwnedTensor<SparseTensor>>;

template <typename V>
DenseOwner MakeDense(int dtype, const std::vector<int>& dims,
                     const std::vector<V>& values, bool quantized = false,
                     const Edge* edge = nullptr, bool is_const = false) {
  auto owner = std::make_unique<OwnedTensor<DenseTensor>>(edge, is_const);
  owner->tensor.set_dtype(dtype);
  owner->tensor.Resize(dims);
  owner->tensor.set_quantized(quantized);
  owner->Place();
  // Without values the tensor keeps the zeros from Place. Otherwise V must have the element size
  // of dtype and there may be no more values than elements, since the bytes are copied as they
  // are.
  if (!values.empty()) {
    std::memcpy(owner->tensor.raw_data(), values.data(),
                values.size() * sizeof(V));
  }
  return owner;
}

DenseOwner MakeFloat(const std::vector<int>& dims,
                     const std::vector<float>& values) {
  return MakeDense(DataType::kFloat32, dims, values);
}

std::vector<float> FloatsOf(const Tensor& t, int count) {
  const float* p = t.const_data<float>();
  return std::vector<float>(p, p + count);
}

// A rows x cols matrix of random values in which about 40 % of the blocks
// (16 rows of one column) are zero.
std::vector<float> RandomBlockSparse(int rows, int cols, uint32_t seed) {
  std::vector<float> w = RandomFloats(size_t(rows) * cols, seed);
  // The choice of blocks uses a generator of its own, so it does not depend on how the values were
  // drawn.
  std::mt19937 gen(seed + 1000);
  for (int r0 = 0; r0 < rows; r0 += 16) {
    for (int c = 0; c < cols; ++c) {
      // Remainders 0 and 1 out of five clear the block and 2 to 4 keep it. The clearing loop below
      // always covers 16 rows, so rows must be a multiple of 16.
      if (gen() % 5 >= 2) continue;
      for (int r = r0; r < r0 + 16; ++r) w[size_t(r) * cols + c] = 0.0f;
    }
  }
  return w;
}

// The block-sparse tensor of a rows x cols float matrix, in float or (the
// kept values cast back, w holding integer codes) in int8.
SparseOwner MakeSparse(int rows, int cols, const std::vector<float>& w,
                       int dtype = DataType::kFloat32, bool quantized = false) {
  auto owner = std::make_unique<OwnedTensor<SparseTensor>>();
  SparseTensor& t = owner->tensor;
  t.set_dtype(dtype);
  t.Resize({rows, cols});
  t.set_quantized(quantized);
  // The blocks are counted first because the count is part of the buffer size: SetNumBlocks has to
  // come before Place, and the indices can be written only after it.
  const int blocks = CountNonZeroBlocks(rows, cols, w.data());
  t.SetNumBlocks(blocks);
  owner->Place();
  // The conversion produces float values, so they go through a temporary and are then stored in
  // the tensor's type. Integer codes from -127 to 127 are exact in float, and a kept block is one
  // with a non-zero code, so the way back to int8 loses nothing.
  std::vector<float> values(16 * size_t(blocks));
  DenseToBlockSparse(rows, cols, w.data(), values.data(), t.indices());
  for (size_t i = 0; i < values.size(); ++i) {
    if (dtype == DataType::kInt8) {
      t.mutable_data<int8_t>()[i] = static_cast<int8_t>(values[i]);
    } else {
      t.mutable_data<float>()[i] = values[i];
    }
  }
  return owner;
}

// The quantisation rule of one value, written out from its definition.
int ModelCode(float multiplier, float x) {
  const float r = std::roundf(multiplier * x);
  if (std::isnan(r)) return 0;
  // Saturates before the cast, because converting an out-of-range float to int is undefined. r is
  // already a whole number, so r < -126 means -127 or lower.
  return r >= 127.0f ? 127 : r < -126.0f ? -127 : static_cast<int>(r);
}

TEST(QuantizeTest, HandWorkedGroups) {
  struct Case {
    std::string name;
    std::vector<float> x;
    bool use_given_scale;
    float given_scale;
    std::vector<int> codes;
    float scale;
  };
  const Case cases[] = {
      {"halves round away from zero", {0.5f, -1.0f, 0.25f}, false, 0,
       {64, -127, 32}, 1.0f / 127.0f},
      {"all zero", {0.0f, -0.0f, 0.0f}, false, 0, {0, 0, 0}, 1.0f},
      {"all zero with a given scale", {0.0f, 0.0f}, true, 0.25f, {0, 0}, 1.0f},
      {"given scale saturates", {100.0f, -100.0f, 1.0f, -0.25f}, true, 0.5f,
       {127, -127, 2, -1}, 0.5f},
      {"NaN is code 0 and leaves the others alone",
       {kNaN, 2.0f, -1.0f, kNaN}, false, 0, {0, 127, -64, 0}, 2.0f / 127.0f},
      {"all NaN is a group without magnitude", {kNaN, kNaN}, false, 0, {0, 0},
       1.0f},
  };
  for (const Case& c : cases) {
    // Starts from 99, a code that none of the cases expects, so a value that was not written is
    // noticed.
    std::vector<int8_t> q(c.x.size(), 99);
    // scale goes in as the given scale and comes out as the one used. For a group of zeros the
    // given 0.25 is replaced by 1. With 0.5 the multiplier is 2, so 100 saturates at 127 and -0.25
    // becomes -0.5, rounded to -1.
    float min = 0, max = 0, scale = c.given_scale;
    Quantize(static_cast<int>(c.x.size()), c.x.data(), q.data(), &min, &max,
             &scale, c.use_given_scale);
    EXPECT_EQ(std::vector<int>(q.begin(), q.end()), c.codes) << c.name;
    EXPECT_EQ(scale, c.scale) << c.name;
  }
}

TEST(QuantizeTest, ReportsTheExtremesAndNeverGivesMinus128) {
  const std::vector<float> x = {3.0f, -5.0f, 1e30f, -kInf, 0.1f};
  std::vector<int8_t> q(x.size());
  // The given scale of 1e-3 makes the multiplier about 1000: 3 and 1e30 saturate at 127, -5 and
  // minus infinity at -127, and 0.1 becomes 100. The reported extremes are those of the input,
  // before saturation.
  float min, max, scale = 1e-3f;
  Quantize(5, x.data(), q.data(), &min, &max, &scale, true);
  EXPECT_EQ(min, -kInf);
  EXPECT_EQ(max, 1e30f);
  EXPECT_EQ(std::vector<int>(q.begin(), q.end()),
            (std::vector<int>{127, -127, 127, -127, 100}));
}

// Values that land exactly on halves (the largest magnitude is 127, so the
// multiplier is 1), at every offset of the eight-wide path.
TEST(QuantizeTest, EveryLengthAndOffsetRoundsLikeRoundf) {
  const float special[] = {127.0f, 2.5f,  -2.5f,   0.5f,     -0.5f,
                           126.5f, -126.5f, kNaN, -0.0f, 3.4999998f,
                           -1.5f, 1e-30f};
  const int want_special[] = {127, 3, -3, 1, -1, 127, -127, 0, 0, 3, -2, 0};
  for (int n = 1; n <= 37; ++n) {
    for (int offset = 0; offset < 12; ++offset) {
      std::vector<float> x(n);
      std::vector<int> want(n);
      // Fixes the largest magnitude at 127, so the scale and the multiplier are both exactly 1 and
      // the special values reach the rounding unchanged.
      x[0] = 127.0f;
      want[0] = 127;
      for (int i = 1; i < n; ++i) {
        // Shifting by offset places each of the twelve values at each position from 1 on. Rounding
        // halves to even would give 2 for 2.5 and fail, as would cutting 126.5 down to 126.
        x[i] = special[(i + offset) % 12];
        want[i] = want_special[(i + offset) % 12];
      }
      std::vector<int8_t> q(n);
      float min, max, scale;
      Quantize(n, x.data(), q.data(), &min, &max, &scale, false);
      ASSERT_EQ(std::vector<int>(q.begin(), q.end()), want)
          << "n " << n << " offset " << offset;
      EXPECT_EQ(scale, 1.0f);
    }
  }
  // Random data against the rule written out.
  for (int n : {1, 7, 8, 9, 31, 64, 100}) {
    const std::vector<float> x = RandomFloats(n, 40 + n, 3.0f);
    std::vector<int8_t> q(n);
    float min, max, scale;
    Quantize(n, x.data(), q.data(), &min, &max, &scale, false);
    float a = 0;
    for (float v : x) a = std::max(a, std::fabs(v));
    EXPECT_EQ(scale, a / 127.0f);
    for (int i = 0; i < n; ++i) {
      // The expected multiplier is 127 / a, not 1 / scale. The two can differ in the last bit,
      // which is enough to move a product that lies near a half.
      ASSERT_EQ(q[i], ModelCode(127.0f / a, x[i])) << n << " " << i;
    }
  }
}

TEST(QuantizeTest, TensorFormGivesOneScalePerRow) {
  const std::vector<float> x = {1.0f, -2.0f, 0.5f,  // row 0
                                0.0f, 0.0f,  0.0f,  // row 1
                                0.0f, 0.0f,  4.0f};
  DenseOwner in = MakeFloat({3, 3}, x);
  DenseOwner q = MakeDense<int8_t>(DataType::kInt8, {3, 3}, {}, true);
  // Row 0 has magnitude 2 and multiplier 63.5, so 1 becomes 63.5 and rounds to 64. Row 1 has no
  // magnitude and gets scale 1. Row 2 has magnitude 4, so its 4 becomes 127. One scale for the
  // whole tensor would give other codes in row 0.
  Quantize(in->tensor, &q->tensor);
  const int8_t* codes = q->tensor.const_data<int8_t>();
  EXPECT_EQ(std::vector<int>(codes, codes + 9),
            (std::vector<int>{64, -127, 32, 0, 0, 0, 0, 0, 127}));
  const float* scales = q->tensor.scales();
  EXPECT_EQ(scales[0], 2.0f / 127.0f);
  EXPECT_EQ(scales[1], 1.0f);
  EXPECT_EQ(scales[2], 4.0f / 127.0f);
}

TEST(QuantizeDeathTest, TensorFormChecksBothTypes) {
  DenseOwner f = MakeFloat({2, 2}, {});
  DenseOwner i8 = MakeDense<int8_t>(DataType::kInt8, {2, 2}, {}, true);
  DenseOwner i32 = MakeDense<int32_t>(DataType::kInt32, {2, 2}, {});
  EXPECT_EXIT(Quantize(i32->tensor, &i8->tensor), testing::ExitedWithCode(1),
              kMathCheck);
  EXPECT_EXIT(Quantize(f->tensor, &i32->tensor), testing::ExitedWithCode(1),
              kMathCheck);
}

TEST(DequantizeTest, MultipliesRowThenColumnScaleAndAdds) {
  // 3 x 19 so that both the eight-wide and the single-column paths run.
  const int m = 3, n = 19;
  std::vector<int32_t> c(m * n);
  std::mt19937 gen(7);
  // Values from -1000000 to 1000000 are below 2^24, so the conversion to float is exact and just
  // the two multiplications and the addition can round.
  for (int32_t& v : c) v = static_cast<int32_t>(gen() % 2000001) - 1000000;
  const std::vector<float> rows = {0.013f, -0.7f, 3.1e-3f};
  std::vector<float> cols = RandomFloats(n, 8, 0.05f);
  const std::vector<float> start = RandomFloats(m * n, 9);
  std::vector<float> out = start;
  AddDequantized(m, n, c.data(), rows.data(), cols.data(), out.data());
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // The row scale is applied first and the column scale to the rounded result. Multiplying the
      // two scales together first may round differently, and the comparison is exact.
      const float term = static_cast<float>(c[i * n + j]) * rows[i];
      ASSERT_EQ(out[i * n + j], start[i * n + j] + term * cols[j])
          << i << "," << j;
    }
  }
}

TEST(DequantizeTest, BlocksTakeTheScaleOfColumnOverSixteen) {
  // 40 columns are two full groups of 16 and one of 8. Columns 32 to 39 must use the third scale:
  // in the second row that is 0.5 + 2 * 100 = 200.5.
  const int n = 40;
  const std::vector<int32_t> c(2 * n, 1);
  const std::vector<float> rows = {1.0f, 2.0f};
  const std::vector<float> blocks = {1.0f, 10.0f, 100.0f};
  std::vector<float> out(2 * n, 0.5f);
  AddDequantizedBlocks(2, n, c.data(), rows.data(), blocks.data(), out.data());
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(out[i * n + j], 0.5f + rows[i] * blocks[j / 16]) << i << ","
                                                                 << j;
    }
  }
}

TEST(BlockSparseTest, ColumnZeroInTheFirstRowBlockIsDropped) {
  std::vector<float> w(32 * 3, 1.0f);
  for (int r = 0; r < 16; ++r) w[r * 3 + 1] = 0.0f;
  ASSERT_EQ(CountNonZeroBlocks(32, 3, w.data()), 5);
  std::vector<float> values(5 * 16, -1.0f);
  // Two counts plus five kept columns. The expected list reads: 2 kept, columns 0 and 2; then 3
  // kept, columns 0, 1 and 2. Column 1 is missing just from the first row block, so the choice is
  // made per block and not per column.
  std::vector<int32_t> indices(2 + 5, -1);
  DenseToBlockSparse(32, 3, w.data(), values.data(), indices.data());
  EXPECT_EQ(indices, (std::vector<int32_t>{2, 0, 2, 3, 0, 1, 2}));
  EXPECT_EQ(values, std::vector<float>(80, 1.0f));
}

TEST(BlockSparseTest, KeepsABlockOnlyAboveTheThresholdInFloat) {
  // 16 x 10: column c holds one non-zero entry in row c. As a double, 1e-10f
  // is above 1e-10, so a double comparison would keep column 0.
  const float just_above = std::nextafter(1e-10f, 1.0f);
  const float values[] = {1e-10f, just_above, -just_above, 0.0f, -1e-10f,
                          5e-11f, 0.25f,      kNaN,        kInf, 1e-11f};
  const bool kept[] = {false, true, true, false, false,
                       false, true, false, true, false};
  // Each column has its value on its own row, so a block's sum is that single magnitude. The
  // negative entry in column 2 is kept through its absolute value, and the NaN in column 7 is
  // dropped because NaN > 1e-10 is false.
  std::vector<float> w(16 * 10, 0.0f);
  for (int c = 0; c < 10; ++c) w[c * 10 + c] = values[c];
  // Two entries of 5e-11 add up to exactly 1e-10f in float: dropped.
  w[15 * 10 + 5] = 5e-11f;
  ASSERT_EQ(5e-11f + 5e-11f, 1e-10f);
  std::vector<int32_t> want = {0};
  for (int c = 0; c < 10; ++c) {
    if (kept[c]) want.push_back(c);
  }
  // The first entry is the number of kept columns, known once the others are in place. Here the
  // list becomes {4, 1, 2, 6, 8}.
  want[0] = static_cast<int32_t>(want.size()) - 1;
  ASSERT_EQ(CountNonZeroBlocks(16, 10, w.data()), want[0]);
  std::vector<float> v(16 * want[0]);
  std::vector<int32_t> indices(1 + want[0]);
  DenseToBlockSparse(16, 10, w.data(), v.data(), indices.data());
  EXPECT_EQ(indices, want);
}

TEST(BlockSparseTest, ValuesAreTheKeptBlocksInRowOrderBitForBit) {
  const int rows = 48, cols = 21;
  const std::vector<float> w = RandomBlockSparse(rows, cols, 11);
  std::vector<int32_t> want_indices;
  std::vector<float> want_values;
  for (int r0 = 0; r0 < rows; r0 += 16) {
    want_indices.push_back(0);
    // Remembers the position of the count and not its address, since the push_back calls below may
    // move the vector's storage.
    const size_t count_at = want_indices.size() - 1;
    for (int c = 0; c < cols; ++c) {
      bool zero = true;
      for (int r = r0; r < r0 + 16; ++r) zero &= w[r * cols + c] == 0.0f;
      if (zero) continue;
      ++want_indices[count_at];
      want_indices.push_back(c);
      for (int r = r0; r < r0 + 16; ++r) want_values.push_back(w[r * cols + c]);
    }
  }
  const int blocks = CountNonZeroBlocks(rows, cols, w.data());
  ASSERT_EQ(blocks, static_cast<int>(want_values.size() / 16));
  std::vector<float> values(16 * blocks);
  std::vector<int32_t> indices(rows / 16 + blocks);
  DenseToBlockSparse(rows, cols, w.data(), values.data(), indices.data());
  EXPECT_EQ(indices, want_indices);
  EXPECT_EQ(0, std::memcmp(values.data(), want_values.data(),
                           values.size() * sizeof(float)));
}

// ---------------------------------------------------------------------------
// Matrix products over tensors.

// c prepared as the product entry prepares it: old c and/or bias or zero.
std::vector<float> StartValues(int m, int n, const float* bias,
                               const std::vector<float>& old_c,
                               bool accumulate) {
  std::vector<float> c(size_t(m) * n, 0.0f);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      float v = accumulate ? old_c[i * n + j] : 0.0f;
      // The old value is added to first and the bias second. The products come on top of this
      // result, so the comparisons by bits rely on the same order.
      if (bias != nullptr) v = accumulate ? v + bias[j] : bias[j];
      c[i * n + j] = v;
    }
  }
  return c;
}

TEST(MatMulTest, FloatProductAddsTheOldOutputAndTheBias) {
  Dispatch dispatch;
  // a = [1 2; 3 4], b = [1 0; 1 1] (rows are outputs): a b^T = [1 3; 3 7].
  DenseOwner a = MakeFloat({2, 2}, {1, 2, 3, 4});
  DenseOwner b = MakeFloat({2, 2}, {1, 0, 1, 1});
  DenseOwner c = MakeFloat({2, 2}, {100, 200, 300, 400});
  const float bias[] = {10, 20};
  // The first output is 100 + 10 + 1 = 111 and the last 400 + 20 + 7 = 427. The bias is indexed by
  // output column, so both rows get 10 and then 20.
  MatMul(&a->tensor, &b->tensor, bias, &c->tensor, &dispatch, true);
  EXPECT_EQ(FloatsOf(c->tensor, 4), (std::vector<float>{111, 223, 313, 427}));
  MatMul(&a->tensor, &b->tensor, bias, &c->tensor, &dispatch, false);
  EXPECT_EQ(FloatsOf(c->tensor, 4), (std::vector<float>{11, 23, 13, 27}));
  MatMul(&a->tensor, &b->tensor, nullptr, &c->tensor, &dispatch, false);
  EXPECT_EQ(FloatsOf(c->tensor, 4), (std::vector<float>{1, 3, 3, 7}));
}

TEST(MatMulTest, QuantizedProductAddsBiasAndDequantisedProducts) {
  Dispatch dispatch;
  // Codes with scales: a = [2 -1] * 0.5, b rows [3 4] * 0.25 and [-1 1] * 2.
  // Products of the codes: 2 and -3; dequantised 2*0.5*0.25 = 0.25 and
  // -3*0.5*2 = -3.
  DenseOwner a =
      MakeDense<int8_t>(DataType::kInt8, {1, 2}, {2, -1}, /*quantized=*/true);
  a->tensor.scales()[0] = 0.5f;
  DenseOwner b = MakeDense<int8_t>(DataType::kInt8, {2, 2}, {3, 4, -1, 1},
                                   /*quantized=*/true);
  b->tensor.scales()[0] = 0.25f;
  b->tensor.scales()[1] = 2.0f;
  DenseOwner c = MakeFloat({1, 2}, {100, 200});
  const float bias[] = {10, 20};
  MatMul(&a->tensor, &b->tensor, bias, &c->tensor, &dispatch, false);
  EXPECT_EQ(FloatsOf(c->tensor, 2), (std::vector<float>{10.25f, 17.0f}));
  // Accumulates onto the result of the previous call: 10.25 + 10 + 0.25 = 20.5 and 17 + 20 - 3 =
  // 34. The scales are powers of two, so the sums are exact.
  MatMul(&a->tensor, &b->tensor, bias, &c->tensor, &dispatch, true);
  EXPECT_EQ(FloatsOf(c->tensor, 2), (std::vector<float>{20.5f, 34.0f}));
}

// With an empty inner axis the product adds nothing: c is the bias, or its
// old values plus the bias when accumulating, for float and int8 operands.
TEST(MatMulTest, EmptyInnerAxisLeavesTheBiasAndTheOldOutput) {
  Dispatch dispatch;
  const float bias[] = {10, 20, 30};
  const std::vector<float> old_c = {1, 2, 3, 4, 5, 6};
  for (const bool int8 : {false, true}) {
    // A {2, 0} tensor has no elements and a last dim of 0, so the row count cannot be found by
    // dividing one by the other. The product still has to fill two rows of three outputs.
    DenseOwner a = int8 ? MakeDense<int8_t>(DataType::kInt8, {2, 0}, {}, true)
                        : MakeFloat({2, 0}, {});
    DenseOwner b = int8 ? MakeDense<int8_t>(DataType::kInt8, {3, 0}, {}, true)
                        : MakeFloat({3, 0}, {});
    for (const float* with_bias : {static_cast<const float*>(nullptr), bias}) {
      for (const bool accumulate : {false, true}) {
        DenseOwner c = MakeFloat({2, 3}, old_c);
        MatMul(&a->tensor, &b->tensor, with_bias, &c->tensor, &dispatch,
               accumulate);
        EXPECT_EQ(FloatsOf(c->tensor, 6),
                  StartValues(2, 3, with_bias, old_c, accumulate))
            << "int8 " << int8 << ", bias " << (with_bias != nullptr)
            << ", accumulate " << accumulate;
      }
    }
  }
}

TEST(MatMulTest, ARowBlockWithoutKeptColumnsKeepsItsStartValues) {
  Dispatch dispatch;
  // 32 x 4 weights: the second row block is all zero (count 0).
  std::vector<float> w(32 * 4, 0.0f);
  for (int r = 0; r < 16; ++r) w[r * 4 + (r % 4)] = 1.0f;
  SparseOwner b = MakeSparse(32, 4, w);
  // The index list is 4, 0, 1, 2, 3, 0: the second block consists of its count alone. Its 16
  // outputs must still receive the bias and keep their old values.
  ASSERT_EQ(b->tensor.indices()[5], 0);  // counts 4, 4 columns, then 0
  DenseOwner a = MakeFloat({1, 4}, {1, 2, 3, 4});
  const std::vector<float> old_c = RandomFloats(32, 3);
  DenseOwner c = MakeFloat({1, 32}, old_c);
  std::vector<float> bias(32, 0.5f);
  MatMul(&a->tensor, &b->tensor, bias.data(), &c->tensor, &dispatch, true);
  for (int j = 0; j < 32; ++j) {
    const float product = j < 16 ? float(j % 4 + 1) : 0.0f;
    EXPECT_EQ(c->tensor.const_data<float>()[j],
              j < 16 ? old_c[j] + 0.5f + product : old_c[j] + 0.5f)
        << j;
  }
}

std::vector<Shape> ProductShapes() {
  std::vector<Shape> shapes;
  for (int m : {1, 8, 17, 33}) {
    // Output counts are multiples of 16 because the same weights are also used in block-sparse
    // form. The row counts m and inner sizes k are free, and 17, 33, 7 and 513 leave remainders.
    for (int n : {16, 48, 96}) {
      for (int k : {1, 7, 64, 513}) shapes.push_back({m, n, k});
    }
  }
  return shapes;
}

// Every path of the entry point over a table of shapes, with and without
// bias and accumulation, through a Dispatch.
TEST(MatMulTest, EveryPathOverTheShapeTable) {
  // For each of 48 shapes and four flag settings, four operand pairs go through the same entry
  // point. They are checked in turn against a double product, an integer model, the base backend's
  // loop and the dense int8 path.
  Dispatch dispatch;
  BaseBackend base;
  for (const Shape& s : ProductShapes()) {
    const uint32_t seed = s.m * 7919 + s.n * 131 + s.k;
    const std::vector<float> af = RandomFloats(size_t(s.m) * s.k, seed);
    const std::vector<float> bf = RandomBlockSparse(s.n, s.k, seed + 1);
    const std::vector<float> biasf = RandomFloats(s.n, seed + 2);
    const std::vector<float> old_c = RandomFloats(size_t(s.m) * s.n, seed + 3);
    DenseOwner a = MakeFloat({s.m, s.k}, af);
    DenseOwner b = MakeFloat({s.n, s.k}, bf);
    SparseOwner sparse_b = MakeSparse(s.n, s.k, bf);
    // The int8 operands: a quantised per row; b's codes shared by a dense
    // form with per-row scales and a sparse one with per-block scales.
    DenseOwner a8 = MakeDense<int8_t>(DataType::kInt8, {s.m, s.k}, {}, true);
    Quantize(a->tensor, &a8->tensor);
    DenseOwner b8 = MakeDense<int8_t>(DataType::kInt8, {s.n, s.k}, {}, true);
    Quantize(b->tensor, &b8->tensor);
    // The codes are held as floats because MakeSparse takes a float matrix and casts the kept
    // values back to int8.
    std::vector<float> b_codes(size_t(s.n) * s.k);
    for (size_t i = 0; i < b_codes.size(); ++i) {
      b_codes[i] = b8->tensor.const_data<int8_t>()[i];
    }
    SparseOwner sparse_b8 =
        MakeSparse(s.n, s.k, b_codes, DataType::kInt8, true);
    DenseOwner block_b8 =
        MakeDense<int8_t>(DataType::kInt8, {s.n, s.k}, {}, true);
    std::memcpy(block_b8->tensor.raw_data(), b8->tensor.raw_data(),
                b_codes.size());
    for (int r = 0; r < s.n / 16; ++r) {
      // A sparse tensor has one scale per 16 rows and a dense one a scale per row. Each block's
      // scale is repeated 16 times in the dense copy: with n = 48, rows 16 to 31 all get 0.02. The
      // two operands then describe the same weights.
      sparse_b8->tensor.scales()[r] = 0.01f * (r + 1);
      for (int j = 16 * r; j < 16 * r + 16; ++j) {
        block_b8->tensor.scales()[j] = 0.01f * (r + 1);
      }
    }
    for (bool with_bias : {false, true}) {
      for (bool accumulate : {false, true}) {
        const float* bias = with_bias ? biasf.data() : nullptr;
        const std::string what = std::to_string(s.m) + "x" +
                                 std::to_string(s.n) + "x" +
                                 std::to_string(s.k) + " bias " +
                                 std::to_string(with_bias) + " accumulate " +
                                 std::to_string(accumulate);
        const size_t count = size_t(s.m) * s.n;
        auto run = [&](const Tensor& lhs, const Tensor& rhs) {
          // Each run starts from a new copy of old_c, so the four paths are independent and
          // accumulation has the same starting point in each.
          DenseOwner c = MakeFloat({s.m, s.n}, old_c);
          MatMul(&lhs, &rhs, bias, &c->tensor, &dispatch, accumulate);
          return FloatsOf(c->tensor, count);
        };

        // Float dense: the double product, relative to the magnitudes.
        ExpectNearDouble(run(a->tensor, b->tensor), s, af, bf, bias, old_c,
                         accumulate, what);
        // A fatal assertion inside the helper only leaves the helper. Without this check the test
        // would go on through the remaining shapes.
        if (HasFatalFailure()) return;

        // Int8 dense: the int64 sum of the codes, dequantised in order.
        const std::vector<float> quantized = run(a8->tensor, b8->tensor);
        std::vector<float> want8 =
            StartValues(s.m, s.n, bias, old_c, accumulate);
        const int8_t* ac = a8->tensor.const_data<int8_t>();
        const int8_t* bc = b8->tensor.const_data<int8_t>();
        for (int i = 0; i < s.m; ++i) {
          for (int j = 0; j < s.n; ++j) {
            int64_t sum = 0;
            for (int t = 0; t < s.k; ++t) {
              // The largest possible sum is 513 * 127 * 127 = 8274177. That is below 2^24, so its
              // conversion to float is exact and the bits depend only on the multiplications by
              // the scales and the final addition.
              sum += int64_t{ac[i * s.k + t]} * bc[j * s.k + t];
            }
            float& v = want8[i * s.n + j];
            v = v + static_cast<float>(sum) * a8->tensor.scales()[i] *
                        b8->tensor.scales()[j];
          }
        }
        ASSERT_EQ(0, std::memcmp(quantized.data(), want8.data(),
                                 count * sizeof(float)))
            << what;

        // Float block-sparse: the base dense loop over the same matrix.
        std::vector<float> loop = old_c;
        base.MatMul(s.m, s.n, s.k, af.data(), bf.data(), bias, loop.data(),
                    accumulate);
        const std::vector<float> sparse = run(a->tensor, sparse_b->tensor);
        ASSERT_EQ(0,
                  std::memcmp(sparse.data(), loop.data(), count * sizeof(float)))
            << what;

        // Int8 block-sparse: the dense int8 path with each row's scale that
        // of its row block.
        const std::vector<float> sparse8 = run(a8->tensor, sparse_b8->tensor);
        const std::vector<float> dense8 = run(a8->tensor, block_b8->tensor);
        ASSERT_EQ(0, std::memcmp(sparse8.data(), dense8.data(),
                                 count * sizeof(float)))
            << what;
      }
    }
  }
}

TEST(MatMulTest, ConstantWeightsArePrepackedUnderTheirEdgesOrderKey) {
  TestOp weights("weights", {}, TestOp::Params());
  weights.SetOrder(3);
  const Edge* edge = weights.outputs()[0];
  ASSERT_EQ(edge->order(), 300);
  RecordingBackend recorder;
  RoutingDispatch dispatch(&recorder);
  DenseOwner a = MakeFloat({1, 2}, {1, 2});
  DenseOwner b = MakeDense<float>(DataType::kFloat32, {2, 2}, {1, 2, 3, 4},
                                  false, edge, /*is_const=*/true);
  // Has the same edge and values as b but is not marked constant. It must not be offered for
  // prepacking, which is why only two keys are recorded for three products.
  DenseOwner variable_b = MakeDense<float>(DataType::kFloat32, {2, 2},
                                           {1, 2, 3, 4}, false, edge, false);
  DenseOwner c = MakeFloat({1, 2}, {});
  MatMul(&a->tensor, &b->tensor, nullptr, &c->tensor, &dispatch, false);
  const int dummy = 0;
  // Any non-null address serves as a packed handle. The first product found none and ran plain,
  // this one makes the second run prepacked, and the key is asked for both times.
  recorder.handle = &dummy;
  MatMul(&a->tensor, &b->tensor, nullptr, &c->tensor, &dispatch, false);
  MatMul(&a->tensor, &variable_b->tensor, nullptr, &c->tensor, &dispatch,
         false);
  EXPECT_EQ(recorder.keys, (std::vector<int>{300, 300}));
  EXPECT_EQ(recorder.runs,
            (std::vector<std::string>{"plain", "prepacked", "plain"}));

  // The int8 product of the quantised path takes the int8 slots.
  recorder.keys.clear();
  recorder.runs.clear();
  DenseOwner a8 = MakeDense<int8_t>(DataType::kInt8, {1, 2}, {1, 2}, true);
  DenseOwner b8 = MakeDense<int8_t>(DataType::kInt8, {2, 2}, {1, 2, 3, 4},
                                    true, edge, /*is_const=*/true);
  MatMul(&a8->tensor, &b8->tensor, nullptr, &c->tensor, &dispatch, false);
  recorder.handle = nullptr;
  MatMul(&a8->tensor, &b8->tensor, nullptr, &c->tensor, &dispatch, false);
  EXPECT_EQ(recorder.keys, (std::vector<int>{300, 300}));
  EXPECT_EQ(recorder.runs,
            (std::vector<std::string>{"prepacked int8", "plain int8"}));
}

TEST(MatMulDeathTest, RefusedOperands) {
  Dispatch dispatch;
  DenseOwner f = MakeFloat({2, 4}, {});
  DenseOwner f_k3 = MakeFloat({2, 3}, {});
  DenseOwner i8 = MakeDense<int8_t>(DataType::kInt8, {2, 4}, {}, true);
  DenseOwner i32 = MakeDense<int32_t>(DataType::kInt32, {2, 4}, {});
  DenseOwner c = MakeFloat({2, 2}, {});
  DenseOwner c32 = MakeDense<int32_t>(DataType::kInt32, {2, 2}, {});
  DenseOwner no_edge = MakeDense<float>(DataType::kFloat32, {2, 4}, {}, false,
                                        nullptr, /*is_const=*/true);
  std::vector<float> w20(20 * 4, 1.0f);
  // Built by hand, since the conversion that MakeSparse uses needs a multiple of 16 rows and this
  // case is about 20. The int32 tensor below is also set up directly, because MakeSparse stores
  // just int8 or float.
  auto sparse20 = std::make_unique<OwnedTensor<SparseTensor>>();
  sparse20->tensor.set_dtype(DataType::kFloat32);
  sparse20->tensor.Resize({20, 4});
  sparse20->tensor.SetNumBlocks(4);
  sparse20->Place();
  SparseOwner sparse16 = MakeSparse(16, 4, std::vector<float>(64, 1.0f));
  auto sparse_i32 = std::make_unique<OwnedTensor<SparseTensor>>();
  sparse_i32->tensor.set_dtype(DataType::kInt32);
  sparse_i32->tensor.Resize({16, 4});
  sparse_i32->tensor.SetNumBlocks(4);
  sparse_i32->Place();
  // The expected text tells two kinds of refusal apart: a type pair with no path names the
  // operation, while a failed check on types, shapes or the edge ends in a bare line number. The $
  // makes sure that nothing follows.
  const char kUnsupported[] = "\\] FATAL  Unsupported MatMul\n$";
  const char kUnsupportedSparse[] = "\\] FATAL  Unsupported SMatMul\n$";
  struct Case {
    std::string name;
    const Tensor* a;
    const Tensor* b;
    Tensor* c;
    const char* message;
  };
  const Case cases[] = {
      {"two int32 operands", &i32->tensor, &i32->tensor, &c->tensor,
       kUnsupported},
      {"float with int8: the type equality fails first", &f->tensor,
       &i8->tensor, &c->tensor, kMathCheck},
      {"int32 output", &f->tensor, &f->tensor, &c32->tensor, kMathCheck},
      {"unequal last dims", &f->tensor, &f_k3->tensor, &c->tensor, kMathCheck},
      {"constant weights without an edge", &f->tensor, &no_edge->tensor,
       &c->tensor, kMathCheck},
      {"sparse weights of 20 rows", &f->tensor, &sparse20->tensor, &c->tensor,
       kMathCheck},
      {"int32 sparse operands", &i32->tensor, &sparse_i32->tensor, &c->tensor,
       kUnsupportedSparse},
      {"float with int8 sparse", &i8->tensor, &sparse16->tensor, &c->tensor,
       kMathCheck},
      {"sparse weights of another width", &f_k3->tensor, &sparse16->tensor,
       &c->tensor, kMathCheck},
  };
  for (const Case& t : cases) {
    // Each call runs in a child process that is expected to exit with code 1, so the loop can go
    // on to the next case.
    EXPECT_EXIT(MatMul(t.a, t.b, nullptr, t.c, &dispatch, false),
                testing::ExitedWithCode(1), t.message)
        << t.name;
  }
}

TEST(MatMulDeathTest, QuantizedProductNeedsQuantisedOperands) {
  Dispatch dispatch;
  // The codes are int8 but the tensor is not marked quantised, so the type alone must not be
  // enough to take the int8 path.
  DenseOwner a = MakeDense<int8_t>(DataType::kInt8, {1, 2}, {1, 2}, false);
  DenseOwner b = MakeDense<int8_t>(DataType::kInt8, {2, 2}, {1, 2, 3, 4}, true);
  DenseOwner c = MakeFloat({1, 2}, {});
  EXPECT_EXIT(MatMul(&a->tensor, &b->tensor, nullptr, &c->tensor, &dispatch,
                     false),
              testing::ExitedWithCode(1), kMathCheck);
}

// ---------------------------------------------------------------------------
// Row normalisation.

struct RowKernel {
  std::string name;
  // Called with y equal to x in some tests, so a kernel listed here must support working in place.
  std::function<void(int rows, int cols, const float* x, float* y)> run;
  // The double-precision value of output (r, c) and the magnitude its error
  // is measured against.
  std::function<void(int rows, int cols, const std::vector<float>& x, int r,
                     int c, double* want, double* scale)>
      reference;
};

// The kernels and references refer to beta and gamma without copying them, so both vectors must
// outlive the returned list and hold at least as many values as the widest row.
std::vector<RowKernel> RowKernels(const std::vector<float>& beta,
                                  const std::vector<float>& gamma) {
  // The error of a float mean is relative to the values it is taken of, so
  // it is measured against |x| + |mean| rather than the deviation.
  auto normalised = [&](double x, double mean, double inv, int c,
                        double* want, double* scale) {
    *want = (x - mean) * inv * gamma[c] + beta[c];
    *scale = (std::fabs(x) + std::fabs(mean)) * inv * std::fabs(gamma[c]) +
             std::fabs(beta[c]);
  };
  return {
      {"RowL2Normalize",
       [](int rows, int cols, const float* x, float* y) {
         // A factor other than 1, so that leaving out the scale is noticed.
         RowL2Normalize(rows, cols, x, y, 2.5f);
       },
       [](int, int cols, const std::vector<float>& x, int r, int c,
          double* want, double* scale) {
         double sum = 0;
         for (int j = 0; j < cols; ++j) {
           sum += double(x[r * cols + j]) * x[r * cols + j];
         }
         *want = x[r * cols + c] / std::sqrt(sum) * 2.5;
         *scale = std::fabs(*want);
       }},
      {"RowLayerNorm",
       [&](int rows, int cols, const float* x, float* y) {
         RowLayerNorm(rows, cols, x, beta.data(), gamma.data(), y, 1e-12f);
       },
       [=](int, int cols, const std::vector<float>& x, int r, int c,
           double* want, double* scale) {
         // Takes the mean over the row first and then the squared deviations, divided by cols and
         // not cols - 1. The epsilon is the float constant widened to double, the same value that
         // the kernel receives.
         double mean = 0, var = 0;
         for (int j = 0; j < cols; ++j) mean += x[r * cols + j];
         mean /= cols;
         for (int j = 0; j < cols; ++j) {
           var += (x[r * cols + j] - mean) * (x[r * cols + j] - mean);
         }
         normalised(x[r * cols + c], mean,
                    1 / std::sqrt(var / cols + double(1e-12f)), c, want,
                    scale);
       }},
      {"InstanceNormalize",
       [&](int rows, int cols, const float* x, float* y) {
         InstanceNormalize(rows, cols, x, beta.data(), gamma.data(), y);
       },
       [=](int rows, int cols, const std::vector<float>& x, int r, int c,
           double* want, double* scale) {
         // The same two passes as for the layer norm, but down column c, so the divisor is the
         // number of rows and one row gives a variance of 0.
         double mean = 0, var = 0;
         for (int i = 0; i < rows; ++i) mean += x[i * cols + c];
         mean /= rows;
         for (int i = 0; i < rows; ++i) {
           var += (x[i * cols + c] - mean) * (x[i * cols + c] - mean);
         }
         normalised(x[r * cols + c], mean,
                    1 / std::sqrt(var / rows + double(1e-8f)), c, want, scale);
       }},
  };
}

TEST(RowKernelTest, EqualTheDoubleReferenceAndWorkInPlace) {
  const std::vector<float> beta = RandomFloats(513, 21);
  const std::vector<float> gamma = RandomFloats(513, 22);
  for (const RowKernel& kernel : RowKernels(beta, gamma)) {
    for (int rows : {1, 3, 17}) {
      for (int cols : {1, 7, 8, 33, 513}) {
        // An offset of 10 makes the mean matter.
        std::vector<float> x = RandomFloats(size_t(rows) * cols, rows * cols);
        for (float& v : x) v += 10.0f;
        // Filled with NaN, which is near no number, so an output the kernel skipped fails the
        // check.
        std::vector<float> y(x.size(), kNaN);
        kernel.run(rows, cols, x.data(), y.data());
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) {
            double want, scale;
            kernel.reference(rows, cols, x, r, c, &want, &scale);
            // The relative part follows the size of the values that went into the mean; the added
            // 1e-6 covers outputs whose reference magnitude is close to 0.
            ASSERT_NEAR(y[r * cols + c], want, 1e-5 * scale + 1e-6)
                << kernel.name << " " << rows << "x" << cols << " at " << r
                << "," << c;
          }
        }
        std::vector<float> in_place = x;
        // Equal bits are possible only if the statistics of a row or column are finished before
        // one of its elements is overwritten.
        kernel.run(rows, cols, in_place.data(), in_place.data());
        ASSERT_EQ(0, std::memcmp(in_place.data(), y.data(),
                                 y.size() * sizeof(float)))
            << kernel.name << " in place " << rows << "x" << cols;
      }
    }
  }
}

TEST(RowKernelTest, ZeroRowsWriteNothing) {
  const std::vector<float> beta(4, 1.0f), gamma(4, 1.0f);
  for (const RowKernel& kernel : RowKernels(beta, gamma)) {
    std::vector<float> y(4, 7.0f);
    // Input and output are the same array, so a single write in any of the kernels would change
    // one of the 7s.
    kernel.run(0, 4, y.data(), y.data());
    EXPECT_EQ(y, std::vector<float>(4, 7.0f)) << kernel.name;
  }
}

TEST(RowKernelTest, ZeroRowNormalisesToNaNInThatRowOnly) {
  const std::vector<float> x = {3, 4, 0, 0, 0, 0, 0, 0, 0, -6, 8, 0};
  std::vector<float> y(12);
  // Row 0 has norm 5 and gives 0.6 and 0.8. Row 1 has norm 0 and gives 0 / 0, a NaN in each
  // element. Row 2 has norm 10, and its plain values show that the NaN does not spread to later
  // rows.
  RowL2Normalize(3, 4, x.data(), y.data(), 1.0f);
  EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 4),
            (std::vector<float>{0.6f, 0.8f, 0.0f, 0.0f}));
  for (int j = 4; j < 8; ++j) EXPECT_TRUE(std::isnan(y[j])) << j;
  EXPECT_EQ(std::vector<float>(y.begin() + 8, y.end()),
            (std::vector<float>{0.0f, -0.6f, 0.8f, 0.0f}));
}

TEST(RowKernelTest, ConstantRowLayerNormIsBeta) {
  const int cols = 19;
  const std::vector<float> x(2 * cols, 2.0f);
  const std::vector<float> beta = RandomFloats(cols, 31);
  const std::vector<float> gamma = RandomFloats(cols, 32);
  std::vector<float> y(2 * cols);
  // The sum of nineteen 2s is 38 and the mean exactly 2, so x - mean is 0 and the term with gamma
  // vanishes. The epsilon keeps the inverse deviation finite, about 1e6; without it 0 times
  // infinity would give NaN.
  RowLayerNorm(2, cols, x.data(), beta.data(), gamma.data(), y.data(), 1e-12f);
  for (int j = 0; j < 2 * cols; ++j) EXPECT_EQ(y[j], beta[j % cols]) << j;
  // The second argument is the added vector: swapping them gives gamma.
  RowLayerNorm(2, cols, x.data(), gamma.data(), beta.data(), y.data(), 1e-12f);
  for (int j = 0; j < 2 * cols; ++j) EXPECT_EQ(y[j], gamma[j % cols]) << j;
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
