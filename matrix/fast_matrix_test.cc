/*
 * Checks the optimised vector and matrix routines of FastMatrix against slow reference routines,
 * plain formulas and hand-worked values. Seeded generators fill arrays or matrices, the fast and
 * the slow routine each work on their own copy, and the results are compared by bit pattern, with
 * guard elements and row padding included. Where the order of float additions may differ from the
 * reference, as in sums and dot products, an error bound takes the place of bit equality. The
 * vector loops for log, exp and sigmoid are held against one-value functions on a large input set,
 * and a disabled test covers all 2^32 bit patterns. Operations that end the process run as death
 * tests. The tests share no mutable state, so they can run in any order.
 */
#include "matrix/fast_matrix.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/fast_matrix-simd.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

namespace fmi = fast_matrix_internal;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Lengths around the vector widths (4 doubles, 8 floats, 32-element blocks).
const std::vector<int> kLengths = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33,
                                   63, 64, 65, 100, 1000};

// Bit-identical, or both NaN (NaN payloads carry no meaning).
template <typename T>
bool Same(T a, T b) {
  // NaN has to be handled before the byte comparison, because two NaN values may differ in sign or
  // payload bits.
  if (std::isnan(a) && std::isnan(b)) return true;
  // Comparing bytes is stricter than ==: it tells +0 from -0, so a kernel that loses the sign of a
  // zero is caught.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Reports the first differing element and then returns, so a broken kernel gives one message per
// case instead of one per element. The ASSERT on the sizes leaves only this helper, not the
// calling test, and keeps the loop from indexing past the end of want.
template <typename T>
void ExpectSame(const std::vector<T>& got, const std::vector<T>& want,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], want[i])) {
      ADD_FAILURE() << what << ": element " << i << " is " << got[i]
                    << ", expected " << want[i];
      return;
    }
  }
}

// Random values of mixed magnitude with, when `specials` is set, NaN,
// infinities, signed zeros, subnormals and values near the type's limits.
template <typename T>
std::vector<T> RandomWithSpecials(size_t n, uint32_t seed, bool specials) {
  // A fixed seed repeats the same data on each run. The engine's sequence is set by the C++
  // standard but the distributions are not, so another standard library may give other values;
  // expected results must be computed from the data, not written down as constants.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  // Scaling a mantissa in [-1, 1) by 2^-12 to 2^12 keeps magnitudes at or below 4096, so ordinary
  // values stay far from overflow, while additions still mix large and small terms and have to
  // round.
  std::uniform_int_distribution<int> exponent(-12, 12);
  // One draw in twenty, on average, selects a special value. The short circuit in the loop skips
  // this draw when specials is false, so the same seed gives different ordinary values under the
  // two settings.
  std::uniform_int_distribution<int> pick(0, 19);
  // The entry -T(0) is a true negative zero because T is a floating type, and -min()/4 is a
  // negative subnormal. The index below is taken modulo the array size, so entries can be added
  // here without another change.
  const T kSpecial[] = {std::numeric_limits<T>::quiet_NaN(),
                        std::numeric_limits<T>::infinity(),
                        -std::numeric_limits<T>::infinity(),
                        T(0),
                        -T(0),
                        std::numeric_limits<T>::denorm_min(),
                        -std::numeric_limits<T>::min() / 4,
                        std::numeric_limits<T>::max(),
                        -std::numeric_limits<T>::max()};
  std::vector<T> v(n);
  for (T& e : v) {
    if (specials && pick(gen) == 0) {
      e = kSpecial[gen() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
    } else {
      e = static_cast<T>(std::ldexp(mantissa(gen), exponent(gen)));
    }
  }
  return v;
}

// A rows x cols matrix of random values; kDefaultStride pads the rows.
template <typename T>
kaldi::Matrix<T> RandomMatrix(int rows, int cols, uint32_t seed, bool specials,
                              kaldi::MatrixStrideType stride) {
  kaldi::Matrix<T> m(rows, cols, kaldi::kSetZero, stride);
  // Only the rows x cols elements are drawn, in row order, so the values do not depend on the
  // stride: the padded and the packed matrix of one seed hold the same elements.
  const std::vector<T> v = RandomWithSpecials<T>(static_cast<size_t>(rows) * cols,
                                         seed, specials);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m(r, c) = v[static_cast<size_t>(r) * cols + c];
  }
  return m;
}

// Every element of the storage, padding included.
template <typename T>
std::vector<T> Storage(const kaldi::MatrixBase<T>& m) {
  // The range covers NumRows() * Stride() elements from Data(). Pass the whole matrix and not a
  // column view: for a view that starts at column 1, the range would end one element past the last
  // row's storage. An empty matrix gives an empty vector.
  return std::vector<T>(m.Data(), m.Data() + static_cast<size_t>(m.NumRows()) *
                                                 m.Stride());
}

// Copies the storage of src, alignment gaps included, into dst of the same
// size and stride (nothing for an empty matrix, whose pointer is null).
template <typename T>
void CopyStorage(const kaldi::MatrixBase<T>& src, kaldi::MatrixBase<T>* dst) {
  // The byte count comes from src alone, so a dst with fewer rows or a smaller stride would be
  // overrun.
  if (src.SizeInBytes() > 0) {
    std::memcpy(dst->Data(), src.Data(), static_cast<size_t>(src.SizeInBytes()));
  }
}

template <typename T>
kaldi::SubVector<T> View(const std::vector<T>& v) {
  // The result points into v and owns nothing, so v must outlive it and must not be resized
  // meanwhile. Passing a temporary vector would leave the view dangling.
  return kaldi::SubVector<T>(v.data(), static_cast<int32_t>(v.size()));
}

// ---------------------------------------------------------------------------
// Existing behaviour of the scalar array rescale.

template <typename T>
class FastMatrixRescaleTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
// Each TYPED_TEST of this suite is built and run twice, once with float and once with double as
// TypeParam.
TYPED_TEST_SUITE(FastMatrixRescaleTest, ElementTypes);

// Lengths around the eight-element step; the element after the count is a
// guard that must keep its value.
TYPED_TEST(FastMatrixRescaleTest, ScalesExactlyTheCountedElements) {
  // With steps of eight, 0, 1 and 7 leave only a remainder, 8 and 16 leave none, and 9 and 23 need
  // both: 23 is two steps and seven single elements.
  for (int n : {0, 1, 7, 8, 9, 16, 23}) {
    std::vector<TypeParam> y(n + 1);
    // The values run from -0.7 upwards and change sign near i = 7, so both signs occur in the
    // longer arrays. Index n belongs to the guard, hence the <= in the loop.
    for (int i = 0; i <= n; ++i) y[i] = static_cast<TypeParam>(0.1 * i - 0.7);
    const std::vector<TypeParam> before = y;
    FastMatrix::ApplyRescale(static_cast<TypeParam>(-2.5), n, y.data());
    for (int i = 0; i < n; ++i) {
      // Exact equality is fair here: -2.5 has no rounding error in either type, and each result is
      // a single multiplication.
      EXPECT_EQ(y[i], before[i] * static_cast<TypeParam>(-2.5))
          << "n=" << n << " i=" << i;
    }
    // The guard would show a step of eight that runs on past the count.
    EXPECT_EQ(y[n], before[n]) << "n=" << n;
  }
}

// ---------------------------------------------------------------------------
// Element-wise array kernels against their reference twins, bit for bit.

template <typename T>
class ElementwiseTest : public ::testing::Test {};
TYPED_TEST_SUITE(ElementwiseTest, ElementTypes);

// One kernel pair: both get the same y (and the same second operand x) and
// must leave the same y. A guard element after the count must not change.
template <typename T>
struct KernelPair {
  // Appears in failure messages together with the length, so it should single out the pair.
  std::string name;
  // Both callables take the same signature even when a kernel has no second operand. A kernel may
  // read x up to index n, one element past the count, as the AddVecVec pair does; the driver loop
  // sizes x for that.
  std::function<void(const std::vector<T>& x, std::vector<T>* y, int n)> fast;
  std::function<void(const std::vector<T>& x, std::vector<T>* y, int n)> slow;
};

// Each table entry wraps a fast kernel and its reference in the same signature, and one loop at
// the end drives them over all lengths, first on ordinary values and then with specials mixed in.
// The two entries for the AddShift flag use the same reference, which pins down that the flag does
// not change the result. A new kernel needs only a new entry.
TYPED_TEST(ElementwiseTest, FastKernelsEqualTheirReferenceTwins) {
  using T = TypeParam;
  // -1.375 is a sum of powers of two and so exact in float and double; the cast loses nothing and
  // both sides of a pair get the same factor.
  const T a = static_cast<T>(-1.375);
  // The NaN floor checks that both sides order the operands of their comparison alike, since each
  // ordered comparison with NaN is false and swapped operands would select the other value.
  const T nan = std::numeric_limits<T>::quiet_NaN();
  std::vector<KernelPair<T>> pairs = {
      {"AddShift scalar",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyAddShift(a, n, y->data());
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowAddBias(a, n, y->data());
       }},
      {"AddShift vector, flag true",
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         FastMatrix::ApplyAddShift(a, kaldi::SubVector<T>(x.data(), n), true,
                                   y->data());
       },
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         SlowAddPairwiseBias(a, x.data(), n, y->data());
       }},
      {"AddShift vector, flag false",
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         FastMatrix::ApplyAddShift(a, kaldi::SubVector<T>(x.data(), n), false,
                                   y->data());
       },
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         SlowAddPairwiseBias(a, x.data(), n, y->data());
       }},
      {"Rescale scalar",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyRescale(a, n, y->data());
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowScale(a, n, y->data());
       }},
      {"Floor at -0.5",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyFloor(static_cast<T>(-0.5), n, y->data());
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowApplyFloor(static_cast<T>(-0.5), n, y->data());
       }},
      {"Floor at 0",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyFloor(static_cast<T>(0), n, y->data());
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowApplyFloor(static_cast<T>(0), n, y->data());
       }},
      {"Floor at NaN",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyFloor(nan, n, y->data());
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowApplyFloor(nan, n, y->data());
       }},
      {"Log",
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         FastMatrix::ApplyLog(y->data(), n);
       },
       [=](const std::vector<T>&, std::vector<T>* y, int n) {
         SlowLog(n, y->data());
       }},
      {"AddVecVec",
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         // The second input is x moved by one element, which gives two different operands without
         // a third array. It also means that the two inputs can't both start on a vector boundary,
         // so loads that assume alignment would be exposed.
         kaldi::SubVector<T> out(y->data(), n);
         FastMatrix::AddVecVec(a, kaldi::SubVector<T>(x.data(), n),
                               kaldi::SubVector<T>(x.data() + 1, n),
                               static_cast<T>(0.75), &out);
       },
       [=](const std::vector<T>& x, std::vector<T>* y, int n) {
         kaldi::SubVector<T> out(y->data(), n);
         FastMatrix::SlowAddVecVec(a, kaldi::SubVector<T>(x.data(), n),
                                   kaldi::SubVector<T>(x.data() + 1, n),
                                   static_cast<T>(0.75), &out);
       }},
  };
  // These pairs exist for float only: the four-argument form on double data ends the process, as
  // EachEndsTheProcessWithItsMessage expects, so it has no result to compare.
  if constexpr (std::is_same<T, float>::value) {
    pairs.push_back({"Rescale by array",
                     [](const std::vector<T>& x, std::vector<T>* y, int n) {
                       FastMatrix::ApplyRescale(x.data(), n, y->data());
                     },
                     [](const std::vector<T>& x, std::vector<T>* y, int n) {
                       SlowPairwiseScale(x.data(), n, y->data());
                     }});
    // Data and output are the same pointer here, so the kernel must read each element before it
    // overwrites it. The three-argument reference serves as the twin because it also updates y in
    // place.
    pairs.push_back({"Rescale by array in place",
                     [](const std::vector<T>& x, std::vector<T>* y, int n) {
                       FastMatrix::ApplyRescale(x.data(), y->data(), n,
                                                y->data());
                     },
                     [](const std::vector<T>& x, std::vector<T>* y, int n) {
                       SlowPairwiseScale(x.data(), n, y->data());
                     }});
  }
  for (bool specials : {false, true}) {
    for (int n : kLengths) {
      // Two elements more than n: AddVecVec reads x[1] to x[n], and one spare stays behind it. The
      // seed offsets 100 and 200 keep x and y from being the same sequence.
      const std::vector<T> x = RandomWithSpecials<T>(n + 2, 100 + n, specials);
      // The last element, y0[n], is the guard. For n = 0 it is the only element, so a kernel that
      // touches anything at all is caught.
      const std::vector<T> y0 = RandomWithSpecials<T>(n + 1, 200 + n, specials);
      for (const KernelPair<T>& p : pairs) {
        // Fresh copies for each pair keep the result of one kernel from becoming the input of the
        // next.
        std::vector<T> fast = y0, slow = y0;
        p.fast(x, &fast, n);
        p.slow(x, &slow, n);
        ExpectSame(fast, slow, p.name + " n=" + std::to_string(n));
        // ExpectSame has already compared the guards with each other, but both kernels could have
        // overwritten them alike, so the fast one is also compared with the original value.
        EXPECT_TRUE(Same(fast[n], y0[n])) << p.name << " wrote past n=" << n;
      }
    }
  }
}

// NaN is neither above nor below the floor, so the outcome depends on how the maximum is written.
// This fixes it without relying on the reference: -1 becomes 0, NaN stays and 2 is unchanged.
TEST(ElementwiseEdgeTest, FloorZeroKeepsNaN) {
  std::vector<float> y = {-1.0f, kNaN, 2.0f};
  FastMatrix::ApplyFloor(0.0f, 3, y.data());
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_EQ(y[2], 2.0f);
}

// Holds log to the IEEE results by value, so an error shared by the fast kernel and its twin would
// still show: log(1) is exactly 0, log(0) is -infinity and log(-1) is NaN.
TEST(ElementwiseEdgeTest, LogOfOneZeroAndNegative) {
  std::vector<float> y = {1.0f, 0.0f, -1.0f};
  FastMatrix::ApplyLog(y.data(), 3);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], -kInf);
  EXPECT_TRUE(std::isnan(y[2]));
  std::vector<double> d = {1.0, 0.0, -1.0};
  FastMatrix::ApplyLog(d.data(), 3);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(d[2]));
}

// A count of -3 converted to an unsigned type would become huge. The values are chosen so that a
// single processed element would show: adding 1, flooring at 5 and taking the log each change both
// 1 and 2.
TEST(ElementwiseEdgeTest, NegativeCountsTouchNothing) {
  std::vector<float> y = {1.0f, 2.0f};
  const std::vector<float> before = y;
  FastMatrix::ApplyAddShift(1.0f, -3, y.data());
  FastMatrix::ApplyFloor(5.0f, -3, y.data());
  FastMatrix::ApplyLog(y.data(), -3);
  EXPECT_EQ(y, before);
}

// Pow goes through double; the unsigned exponent passes through float.
TEST(ElementwiseEdgeTest, PowIsTheDoubleFunctionRoundedOnce) {
  // Special values are included because pow has its own rules for infinities, zeros and NaN, and
  // Same accepts NaN on both sides.
  const std::vector<float> x = RandomWithSpecials<float>(100, 7, true);
  std::vector<float> y = x;
  FastMatrix::ApplyPow(3u, y.size(), y.data());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(Same(y[i], static_cast<float>(std::pow(double(x[i]), 3.0))));
  }
  y = x;
  // A square root is not a valid shortcut for exponent 0.5: pow(-infinity, 0.5) is +infinity and
  // pow(-0, 0.5) is +0, where sqrt gives NaN and -0.
  FastMatrix::ApplyPow(0.5f, y.size(), y.data());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(Same(y[i], static_cast<float>(std::pow(double(x[i]), 0.5))));
  }
  // 16777217 is not a float: the exponent becomes 16777216.
  std::vector<float> two = {-1.0f};
  // The sign shows which exponent was used: -1 to the odd power 16777217 would be -1, while the
  // even power 16777216 gives 1.
  FastMatrix::ApplyPow(16777217u, 1, two.data());
  EXPECT_EQ(two[0], 1.0f);
}

// ---------------------------------------------------------------------------
// The float transcendental loops: the vector path against the library
// function rounded to float, on inputs chosen to reach every branch.

// Inputs: random bit patterns over the whole float range, dense runs around
// the points where the result's exponent or the range checks change, and the
// special values.
std::vector<float> TranscendentalInputs() {
  std::vector<float> v;
  std::mt19937 gen(12345);
  // Random bits spread the inputs evenly over the exponents, so tiny and huge magnitudes turn up
  // as often as ordinary ones. About one pattern in 256 has all exponent bits set and is an
  // infinity or NaN.
  for (int i = 0; i < 400000; ++i) {
    const uint32_t bits = gen();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    v.push_back(f);
  }
  // Random bit patterns seldom fall in this range with much detail, yet exp and sigmoid change
  // most visibly here, so it gets as many samples of its own.
  std::uniform_real_distribution<float> small(-30.0f, 30.0f);
  for (int i = 0; i < 400000; ++i) v.push_back(small(gen));
  // Runs of consecutive floats around interesting points.
  for (float centre : {1.0f, 0.0f, 88.72283f, -87.33654f, -103.27893f,
                       -103.97208f, 700.0f, -700.0f, 1.4142135f, 0.70710677f,
                       16.635532f, -16.635532f}) {
    float f = centre;
    // Stepping back 2000 floats and then pushing 4000 covers the range from 2000 floats below the
    // centre to 1999 above it. Around 0 these are subnormals of both signs with a zero between
    // them.
    for (int i = 0; i < 2000; ++i) f = std::nextafter(f, -kInf);
    for (int i = 0; i < 4000; ++i) {
      v.push_back(f);
      f = std::nextafter(f, kInf);
    }
  }
  // Listed one by one because the random part does not guarantee them. They come last, which
  // places them among the leftover elements whenever the count is not a multiple of the vector
  // step.
  for (float s : {kNaN, kInf, -kInf, 0.0f, -0.0f, FLT_MIN, FLT_TRUE_MIN,
                  FLT_MAX, -FLT_MAX, -FLT_TRUE_MIN}) {
    v.push_back(s);
  }
  return v;
}

// Couples a loop over an array, called as count, input, output, with the one-value function that
// defines the correct result. The member exact is applied element by element, so no lane or
// remainder logic can affect the expected value.
struct Transcendental {
  std::string name;
  std::function<void(size_t, const float*, float*)> vector_loop;
  float (*exact)(float);
};

// The input holds 848010 values, two more than a multiple of eight. The eight offsets therefore
// also take the remainder through each length from 0 to 7, in addition to shifting the lanes.
TEST(TranscendentalTest, VectorLoopsEqualTheLibraryFunctionRoundedToFloat) {
  const std::vector<float> x = TranscendentalInputs();
  const std::vector<Transcendental> table = {
      {"log", fmi::LogVector, fmi::LogExact},
      {"exp", fmi::ExpVector, fmi::ExpExact},
      {"sigmoid", fmi::SigmoidVector, fmi::SigmoidExact},
  };
  for (const Transcendental& t : table) {
    // Every offset into the vector step, so each value sits in every lane.
    for (size_t offset = 0; offset < 8; ++offset) {
      // Shorter by the offset, so that reading from x.data() + offset ends exactly at the end of
      // x.
      std::vector<float> got(x.size() - offset);
      t.vector_loop(got.size(), x.data() + offset, got.data());
      int failures = 0;
      // Stops after five mismatches for each offset, since a wrong coefficient could otherwise
      // print hundreds of thousands of lines.
      for (size_t i = 0; i < got.size() && failures < 5; ++i) {
        const float want = t.exact(x[i + offset]);
        if (!Same(got[i], want)) {
          ADD_FAILURE() << t.name << "(" << x[i + offset] << ") gave "
                        << got[i] << ", expected " << want;
          ++failures;
        }
      }
    }
  }
}

// The whole float range, every bit pattern, for the three functions. Takes
// a few minutes on all cores: run with --gtest_also_run_disabled_tests.
TEST(TranscendentalTest, DISABLED_EveryFloatEqualsTheLibraryFunction) {
  // Splits all 2^32 bit patterns among worker threads in chunks, counts the mismatches per worker
  // and checks the total once per function.
  const std::vector<Transcendental> table = {
      {"log", fmi::LogVector, fmi::LogExact},
      {"exp", fmi::ExpVector, fmi::ExpExact},
      {"sigmoid", fmi::SigmoidVector, fmi::SigmoidExact},
  };
  // hardware_concurrency() may return 0 when the number is unknown. Without the max there would be
  // no workers, and the test would pass without checking anything.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (const Transcendental& t : table) {
    // One counter per worker, and each thread writes only its own, so no lock or atomic is needed.
    // They are summed only after the joins.
    std::vector<uint64_t> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w) {
      // w is captured by value because the loop changes it while the threads run. The other names
      // are captured by reference and stay alive until the join at the end of this iteration.
      pool.emplace_back([&, w] {
        constexpr size_t kChunk = 1 << 16;
        std::vector<float> in(kChunk), out(kChunk);
        // Worker w takes chunk w and then each threads-th chunk after it, so no pattern is missed
        // or done twice. With four workers, worker 1 starts at 65536 and goes on at 327680. The
        // counter needs 64 bits: a 32-bit one would wrap before reaching the limit 2^32, and the
        // loop would not end.
        for (uint64_t start = uint64_t(w) * kChunk; start < (uint64_t(1) << 32);
             start += uint64_t(threads) * kChunk) {
          for (size_t i = 0; i < kChunk; ++i) {
            // The narrowing loses nothing: 2^32 is a multiple of the chunk size, so start + i
            // stays below it.
            const uint32_t bits = static_cast<uint32_t>(start + i);
            std::memcpy(&in[i], &bits, sizeof(float));
          }
          t.vector_loop(kChunk, in.data(), out.data());
          for (size_t i = 0; i < kChunk; ++i) {
            // Mismatches are only counted here; printing from several threads over so many values
            // would be unreadable.
            if (!Same(out[i], t.exact(in[i]))) ++mismatches[w];
          }
        }
      });
    }
    // Joining makes the workers' counts visible to this thread and ends their use of the captured
    // references before those go out of scope.
    for (std::thread& th : pool) th.join();
    uint64_t total = 0;
    for (uint64_t m : mismatches) total += m;
    EXPECT_EQ(total, 0u) << t.name;
  }
}

// ---------------------------------------------------------------------------
// Matrix forms against their twins.

// Each twin pair on the same matrix; padded and packed strides, and a view
// of a column range of a larger matrix whose outside columns must keep
// their values.
template <typename T>
struct MatrixPair {
  std::string name;
  // The parameter is the base type, so the same callable accepts a whole matrix and a column view
  // of one.
  std::function<void(kaldi::MatrixBase<T>*)> fast;
  std::function<void(kaldi::MatrixBase<T>*)> slow;
};

// For each shape, stride and pair, applies both routines to equal copies of one matrix, then once
// more to a view inside it, and compares the complete storage after each stage.
template <typename T>
void CheckMatrixPairs(const std::vector<MatrixPair<T>>& pairs, bool specials) {
  for (kaldi::MatrixStrideType stride :
       {kaldi::kDefaultStride, kaldi::kStrideEqualNumCols}) {
    for (int rows : {0, 1, 3}) {
      for (int cols : {0, 1, 5, 8, 13, 40}) {
        // Two columns more than the view will have, so that one lies outside it on each side. For
        // cols = 13 the matrix has 15 columns, the view covers 1 to 13, and columns 0 and 14 must
        // keep their values.
        const kaldi::Matrix<T> m0 = RandomMatrix<T>(
            rows, cols + 2, rows * 100 + cols, specials, stride);
        for (const MatrixPair<T>& p : pairs) {
          // The storage starts undefined, so CopyStorage has to fill the padding as well;
          // otherwise the comparison of complete storage would read indeterminate values and could
          // fail for no reason.
          kaldi::Matrix<T> fast(m0.NumRows(), m0.NumCols(), kaldi::kUndefined,
                                stride);
          CopyStorage(m0, &fast);
          kaldi::Matrix<T> slow(m0.NumRows(), m0.NumCols(), kaldi::kUndefined,
                                stride);
          CopyStorage(m0, &slow);
          const std::string what = p.name + " " + std::to_string(rows) + "x" +
                                   std::to_string(cols) + " stride " +
                                   std::to_string(fast.Stride());
          // The whole matrix.
          p.fast(&fast);
          p.slow(&slow);
          // Padding takes part in the comparison, so the twins have to agree on it too, not just
          // on the visible columns.
          ExpectSame(Storage(fast), Storage(slow), what);
          // Columns 1 ... cols of the result, as a view.
          kaldi::SubMatrix<T> fast_view(fast, 0, rows, 1, cols);
          // The views are laid over the results of the first stage, not over fresh copies. That is
          // sound because both matrices were just found equal, and it gives the second stage
          // different input values.
          kaldi::SubMatrix<T> slow_view(slow, 0, rows, 1, cols);
          p.fast(&fast_view);
          p.slow(&slow_view);
          // Compares the whole matrices and not the views, so a write by one routine into a
          // neighbouring column or into the padding shows up.
          ExpectSame(Storage(fast), Storage(slow), what + " (view)");
        }
      }
    }
  }
}

TYPED_TEST(ElementwiseTest, MatrixFormsEqualTheirTwins) {
  using T = TypeParam;
  // Unlike the factor of the array kernels, 0.3 is inexact in both types, so the products round
  // and the twins must round alike.
  const T a = static_cast<T>(0.3);
  const std::vector<MatrixPair<T>> pairs = {
      {"AddShift scalar",
       [=](kaldi::MatrixBase<T>* m) { FastMatrix::ApplyAddShift(a, m); },
       [=](kaldi::MatrixBase<T>* m) { FastMatrix::ApplySlowAddShift(a, m); }},
      {"Rescale scalar",
       [=](kaldi::MatrixBase<T>* m) { FastMatrix::ApplyRescale(a, m); },
       [=](kaldi::MatrixBase<T>* m) { FastMatrix::ApplySlowRescale(a, m); }},
      {"Log", [](kaldi::MatrixBase<T>* m) { FastMatrix::ApplyLog(m); },
       [](kaldi::MatrixBase<T>* m) { FastMatrix::ApplySlowLog(m); }},
  };
  CheckMatrixPairs(pairs, false);
  // The second run adds NaN, infinities and subnormals. The first run without them is still
  // needed, because NaN in a row could hide an ordinary rounding difference.
  CheckMatrixPairs(pairs, true);
}

// The members that take an owning matrix, on padded and packed matrices.
template <typename T>
void CheckOwningPair(
    const std::string& name,
    const std::function<void(kaldi::Matrix<T>*)>& fast,
    const std::function<void(kaldi::Matrix<T>*)>& slow, bool specials) {
  // The column counts 7, 8 and 9 surround one vector step of floats, and 33 lies just past a block
  // of 32. With the packed stride the rows follow each other directly, so writing too far in one
  // row damages the next.
  for (kaldi::MatrixStrideType stride :
       {kaldi::kDefaultStride, kaldi::kStrideEqualNumCols}) {
    for (int rows : {0, 1, 4}) {
      for (int cols : {0, 1, 7, 8, 9, 33, 100}) {
        const kaldi::Matrix<T> m0 =
            RandomMatrix<T>(rows, cols, rows * 31 + cols, specials, stride);
        kaldi::Matrix<T> f(rows, cols, kaldi::kUndefined, stride);
        kaldi::Matrix<T> s(rows, cols, kaldi::kUndefined, stride);
        // Both copies are filled from m0 with its padding, so a difference found below can only
        // come from the two routines.
        CopyStorage(m0, &f);
        CopyStorage(m0, &s);
        fast(&f);
        slow(&s);
        ExpectSame(Storage(f), Storage(s),
                   name + " " + std::to_string(rows) + "x" +
                       std::to_string(cols));
      }
    }
  }
}

TEST(MatrixTwinTest, SigmoidSoftmaxAndVectorFormsEqualTheirTwins) {
  for (bool specials : {false, true}) {
    CheckOwningPair<float>(
        "Sigmoid", [](kaldi::Matrix<float>* m) { FastMatrix::ApplySigmoid(m); },
        [](kaldi::Matrix<float>* m) { FastMatrix::ApplySlowSigmoid(m); },
        specials);
    CheckOwningPair<float>(
        "Softmax", [](kaldi::Matrix<float>* m) { FastMatrix::ApplySoftmax(m); },
        [](kaldi::Matrix<float>* m) { FastMatrix::ApplySlowSoftmax(m); },
        specials);
    // As long as the widest matrix that CheckOwningPair builds. If a column count above 100 is
    // added there, this length must grow with it, because Range(0, NumCols()) has to fit inside v.
    const std::vector<float> v = RandomWithSpecials<float>(100, 5, specials);
    CheckOwningPair<float>(
        "AddShift by vector",
        [&](kaldi::Matrix<float>* m) {
          FastMatrix::ApplyAddShift(View(v).Range(0, m->NumCols()), m);
        },
        [&](kaldi::Matrix<float>* m) {
          FastMatrix::ApplySlowAddShift(View(v).Range(0, m->NumCols()), m);
        },
        specials);
    CheckOwningPair<float>(
        "Rescale by vector",
        [&](kaldi::Matrix<float>* m) {
          // An owning copy of the first NumCols() factors, built separately for each side, so
          // neither call can disturb the factors of the other.
          kaldi::Vector<float> s(View(v).Range(0, m->NumCols()));
          FastMatrix::ApplyRescale(s, m);
        },
        [&](kaldi::Matrix<float>* m) {
          kaldi::Vector<float> s(View(v).Range(0, m->NumCols()));
          FastMatrix::ApplySlowRescale(s, m);
        },
        specials);
  }
}

// The softmax rows of the reference kernels: SlowSoftmaxWoNorm gives the
// unnormalised row whose normalised form the matrix softmax computes.
TEST(MatrixTwinTest, SigmoidRowsEqualTheReferenceSigmoid) {
  const kaldi::Matrix<float> m0 =
      RandomMatrix<float>(3, 77, 9, true, kaldi::kDefaultStride);
  // A deep copy, needed because ApplySigmoid works in place and m0 must stay available as the
  // input of the reference.
  kaldi::Matrix<float> m(m0);
  FastMatrix::ApplySigmoid(&m);
  for (int r = 0; r < 3; ++r) {
    // Copies the 77 visible elements of the row and leaves out the padding. Since 77 is nine steps
    // of eight and five more, each row has both full steps and a remainder.
    std::vector<float> want(m0.RowData(r), m0.RowData(r) + 77);
    SlowSigmoid(want.size(), want.data());
    ExpectSame(std::vector<float>(m.RowData(r), m.RowData(r) + 77), want,
               "row " + std::to_string(r));
  }
}

// The raw-array forms round the double function once per element, at any
// offset and length (vector body, scalar tail, special values), in place too.
TEST(MatrixTwinTest, RawArrayExpAndSigmoidRoundTheDoubleFunctionOnce) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> dist(-90.0f, 90.0f);
  std::vector<float> base(64);
  for (float& v : base) v = dist(gen);
  // The special values sit at scattered positions below 22, so changing the offset and the length
  // moves them between full vector steps and the remainder.
  base[3] = kInf;
  base[5] = -kInf;
  base[11] = std::numeric_limits<float>::quiet_NaN();
  base[20] = 0.0f;
  // At 800 even the double exp overflows to infinity, while exp(-800) underflows to 0, so the
  // sigmoid must be exactly 1.
  base[21] = 800.0f;
  for (int offset = 0; offset < 8; ++offset) {
    // The furthest element read is base[43], from offset 7 and length 37, which is inside the 64
    // values. Raising either limit needs a longer base.
    for (int n = 0; n <= 37; ++n) {
      const float* x = base.data() + offset;
      std::vector<float> e(n), s(n), in_place(x, x + n);
      FastMatrix::ApplyExp(n, x, e.data());
      FastMatrix::ApplySigmoid(n, x, s.data());
      FastMatrix::ApplySigmoid(n, in_place.data(), in_place.data());
      for (int i = 0; i < n; ++i) {
        const double d = x[i];
        // The expected value is computed in double and rounded to float at the end. Rounding the
        // exponential to float before the division in the sigmoid could change the last bit.
        const float want_e = static_cast<float>(std::exp(d));
        const float want_s = static_cast<float>(1.0 / (1.0 + std::exp(-d)));
        EXPECT_TRUE(memcmp(&e[i], &want_e, 4) == 0 ||
                    (std::isnan(e[i]) && std::isnan(want_e)))
            << offset << " " << n << " " << i;
        EXPECT_TRUE(memcmp(&s[i], &want_s, 4) == 0 ||
                    (std::isnan(s[i]) && std::isnan(want_s)))
            << offset << " " << n << " " << i;
        // The in-place result must match the separate-output result in each bit, NaN payload
        // included, which is stricter than the checks above.
        EXPECT_EQ(memcmp(&s[i], &in_place[i], 4), 0);
      }
    }
  }
  float untouched = 7.0f;
  // If the negative count were taken as work to do, the 7 would be replaced by its exponential.
  FastMatrix::ApplyExp(-3, &untouched, &untouched);
  EXPECT_EQ(untouched, 7.0f);
}

TEST(MatrixEdgeTest, SoftmaxOfEqualRowsIsUniform) {
  kaldi::Matrix<float> m(2, 2);
  // The first row stays at its initial zeros and the second is set to 1000. exp(1000) overflows,
  // so a direct quotient would be infinity over infinity. With the maximum subtracted first, each
  // row becomes exp(0) twice, and 1 / 2 is exactly 0.5.
  m(1, 0) = m(1, 1) = 1000.0f;
  FastMatrix::ApplySoftmax(&m);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(m(r, 0), 0.5f);
    EXPECT_EQ(m(r, 1), 0.5f);
  }
  kaldi::Matrix<double> d(1, 2);
  d(0, 0) = d(0, 1) = 1000.0;
  FastMatrix::ApplySoftmax(&d);
  EXPECT_EQ(d(0, 0), 0.5);
  EXPECT_EQ(d(0, 1), 0.5);
}

TEST(MatrixEdgeTest, SoftmaxOfMinusInfinityRowIsNaN) {
  kaldi::Matrix<float> m(1, 3);
  // No finite maximum exists here. Subtracting -infinity from itself gives NaN, and dividing the
  // zero exponentials by their zero sum would give NaN too, so this is the natural result of the
  // formula and not an error value.
  m.Set(-kInf);
  FastMatrix::ApplySoftmax(&m);
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(m(0, c)));
}

// Softmax against an independent double-precision formula.
TEST(MatrixEdgeTest, SoftmaxRowsSumToOne) {
  kaldi::Matrix<float> m =
      RandomMatrix<float>(5, 300, 3, false, kaldi::kDefaultStride);
  const kaldi::Matrix<float> m0(m);
  FastMatrix::ApplySoftmax(&m);
  for (int r = 0; r < 5; ++r) {
    // The expected softmax is computed in double after taking out the row maximum. That element
    // contributes exp(0) = 1, so the sum is at least 1 and the division is well defined.
    double max = -HUGE_VAL, sum = 0;
    for (int c = 0; c < 300; ++c) max = std::max(max, double(m0(r, c)));
    for (int c = 0; c < 300; ++c) sum += std::exp(m0(r, c) - max);
    for (int c = 0; c < 300; ++c) {
      // A tolerance is used because this formula runs in double and adds in plain column order, so
      // it need not match the float result to the last bit.
      EXPECT_NEAR(m(r, c), std::exp(m0(r, c) - max) / sum, 1e-6);
    }
  }
}

TEST(MatrixEdgeTest, DoubleSigmoidAndSoftmaxFollowTheFormula) {
  kaldi::Matrix<double> m =
      RandomMatrix<double>(2, 9, 4, false, kaldi::kDefaultStride);
  const kaldi::Matrix<double> m0(m);
  FastMatrix::ApplySigmoid(&m);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 9; ++c) {
      // Exact equality holds only if the routine evaluates this same expression in double. For a
      // large negative input exp overflows to infinity and both sides become 0.
      EXPECT_EQ(m(r, c), 1.0 / (1.0 + std::exp(-m0(r, c))));
    }
  }
}

TEST(MatrixEdgeTest, RescaleLeavesPaddingAlone) {
  kaldi::Matrix<float> m(3, 5);  // stride 8
  // Without spare elements at the end of a row the test would prove nothing, so it stops here if
  // the stride ever equals the column count.
  ASSERT_GT(m.Stride(), m.NumCols());
  for (int r = 0; r < 3; ++r) {
    // Writes through RowData because the loop runs into the padding, past the columns that m(r, c)
    // may address. Each slot gets its own value, so a change can be traced to its position.
    for (int c = 0; c < m.Stride(); ++c) m.RowData(r)[c] = float(r * 10 + c);
  }
  FastMatrix::ApplyRescale(2.0f, &m);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < m.Stride(); ++c) {
      // In row 1, column 4 holds 14 and must become 28, while the padding slot at index 6 holds 16
      // and must stay 16. Doubling small integers is exact.
      const float want = float(r * 10 + c) * (c < 5 ? 2.0f : 1.0f);
      EXPECT_EQ(m.RowData(r)[c], want) << r << "," << c;
    }
  }
}

TEST(MatrixEdgeTest, AddShiftOnColumnViewChangesOnlyItsColumns) {
  for (bool slow : {false, true}) {
    kaldi::Matrix<float> m(3, 6);
    for (int r = 0; r < 3; ++r) {
      // The padding is set by hand because the check below reads it and needs a known starting
      // value.
      for (int c = 6; c < m.Stride(); ++c) m.RowData(r)[c] = 0.0f;  // padding
    }
    // The arguments are row offset, row count, column offset and column count, so the view covers
    // columns 2, 3 and 4 of all three rows.
    kaldi::SubMatrix<float> view(m, 0, 3, 2, 3);
    if (slow) {
      FastMatrix::ApplySlowAddShift(1.0f, &view);
    } else {
      FastMatrix::ApplyAddShift(1.0f, &view);
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < m.Stride(); ++c) {
        EXPECT_EQ(m.RowData(r)[c], (c >= 2 && c < 5) ? 1.0f : 0.0f);
      }
    }
  }
}

TEST(MatrixEdgeTest, AddShiftToRowsAndToMatrix) {
  kaldi::Matrix<float> m(2, 3);
  const std::vector<float> v = {1.0f, 2.0f, 3.0f};
  // Adding -1 times v to a zero matrix leaves -1, -2, -3 in each row, which is the starting point
  // of the second half.
  FastMatrix::ApplyAddShiftToMatrixRows(-1.0f, View(v), &m);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m(r, c), -v[c]);
  }
  kaldi::Matrix<float> s(2, 3);
  s(0, 0) = 4.0f;
  s(1, 2) = 8.0f;
  // Adds 0.5 times s to m: element (0, 0) goes from -1 to -1 + 2 = 1, element (1, 2) from -3 to -3
  // + 4 = 1, and (0, 1) stays at -2 because s is zero there.
  FastMatrix::ApplyAddShiftToMatrix(0.5f, s, &m);
  EXPECT_EQ(m(0, 0), 1.0f);
  EXPECT_EQ(m(1, 2), 1.0f);
  EXPECT_EQ(m(0, 1), -2.0f);
}

TEST(MatrixEdgeTest, FloorOfMatrixLeavesPaddingAlone) {
  kaldi::Matrix<double> m(2, 3);  // stride 4
  m.Set(-1.0);
  // Places a negative value in the padding of row 0, which a floor at 0 would change if it ran
  // over the whole stride. With a packed stride this index would be the first element of row 1
  // instead.
  m.RowData(0)[3] = -7.0;
  FastMatrix::ApplyFloor(0.0, &m);
  EXPECT_EQ(m(0, 0), 0.0);
  EXPECT_EQ(m(1, 2), 0.0);
  EXPECT_EQ(m.RowData(0)[3], -7.0);
}

// ---------------------------------------------------------------------------
// Reductions.

TEST(ReductionTest, MaxAndMinEqualTheReferenceScans) {
  for (bool specials : {false, true}) {
    for (int n : kLengths) {
      std::vector<float> x = RandomWithSpecials<float>(n, 300 + n, specials);
      // Repeated values, so that first-occurrence matters.
      for (int i = 0; i + 5 < n; i += 7) x[i + 5] = x[i];
      EXPECT_TRUE(Same(FastMatrix::Max(View(x)), SlowMaximum(x.data(), n)))
          << n;
      // The starting values differ on purpose: if neither routine wrote its index, 99 and 77 would
      // still fail the comparison.
      size_t fast_index = 99, slow_index = 77;
      const float fast = FastMatrix::Min(View(x), &fast_index);
      const float slow = SlowMinimum(x.data(), n, &slow_index);
      EXPECT_TRUE(Same(fast, slow)) << n;
      EXPECT_EQ(fast_index, slow_index) << n;
      // The form without an index may return a zero of the other sign when both +0 and -0 are
      // present, so equality by value is accepted here.
      EXPECT_TRUE(Same(FastMatrix::Min(View(x)), slow) || fast == slow) << n;
    }
  }
}

TEST(ReductionTest, ExtremesOfTheDocumentedEdgeCases) {
  const std::vector<float> v = {3.0f, 1.0f, 1.0f, 2.0f};
  size_t index = 9;
  // The minimum 1 occurs at positions 1 and 2, and the first one must be reported.
  EXPECT_EQ(FastMatrix::Min(View(v), &index), 1.0f);
  EXPECT_EQ(index, 1u);
  const std::vector<float> empty;
  EXPECT_EQ(FastMatrix::Max(View(empty)), -kInf);
  EXPECT_EQ(FastMatrix::Min(View(empty)), kInf);
  EXPECT_EQ(FastMatrix::Min(View(empty), &index), kInf);
  EXPECT_EQ(index, 0u);
  // No element below +infinity: index 0 even when the first is NaN.
  const std::vector<float> no_finite = {kNaN, kInf, kInf};
  // Set to a value other than 0 again, so the next check proves that the routine writes the index
  // even when no element was smaller than the start value.
  index = 9;
  EXPECT_EQ(FastMatrix::Min(View(no_finite), &index), kInf);
  EXPECT_EQ(index, 0u);
  const kaldi::Matrix<float> no_rows;
  // The matrix forms start from the finite limits, while the vector forms start from the
  // infinities, so empty input gives different results in the two.
  EXPECT_EQ(FastMatrix::Max(no_rows), -FLT_MAX);
  EXPECT_EQ(FastMatrix::Min(no_rows), FLT_MAX);
  // Rows without columns give their -inf / +inf, beaten by the start values.
  const float storage[4] = {};
  const kaldi::SubMatrix<float> no_cols(storage, 3, 0, 1);
  // If the view dropped its rows along with its columns, the checks below would only repeat the
  // case without rows.
  ASSERT_EQ(no_cols.NumRows(), 3);
  EXPECT_EQ(FastMatrix::Max(no_cols), -FLT_MAX);
  EXPECT_EQ(FastMatrix::Min(no_cols), FLT_MAX);
}

TEST(ReductionTest, MatrixExtremesAreOverRowsAndSkipPadding) {
  kaldi::Matrix<float> m(3, 5);
  for (int r = 0; r < 3; ++r) {
    // Fills the whole stride first; the next loop then overwrites the real columns. Reversing the
    // two would destroy the data. A maximum of 1000 would reveal that padding was read.
    for (int c = 0; c < m.Stride(); ++c) m.RowData(r)[c] = 1000.0f;  // padding
    // The values run from 0 - 7 = -7 at the first element to 14 - 7 = 7 at the last, so the
    // extremes lie in different rows and a scan of a single row can't find both.
    for (int c = 0; c < 5; ++c) m(r, c) = float(r * 5 + c) - 7.0f;
  }
  EXPECT_EQ(FastMatrix::Max(m), 7.0f);
  EXPECT_EQ(FastMatrix::Min(m), -7.0f);
}

// Sums: the fixed lane order exactly, and the reference within the bound
// of a reordered float sum.
TEST(ReductionTest, SumsFollowTheLaneOrderAndAgreeWithTheReference) {
  // Specials are left out, since one infinity or NaN would make the error bound meaningless.
  for (int n : kLengths) {
    const std::vector<float> x = RandomWithSpecials<float>(n, 400 + n, false);
    const std::vector<double> xd = RandomWithSpecials<double>(n, 500 + n, false);
    const float fast = FastMatrix::Sum(View(x));
    // Float addition is not associative, so the order of additions is part of the result. Any
    // change to the lane layout of Sum has to be made in SumInLaneOrder too.
    EXPECT_TRUE(Same(fast, fmi::SumInLaneOrder(x.data(), n))) << n;
    const double fast_d = FastMatrix::Sum(View(xd));
    EXPECT_TRUE(Same(fast_d, fmi::SumInLaneOrder(xd.data(), n))) << n;
    double abs_sum = 0, abs_sum_d = 0;
    for (float e : x) abs_sum += std::fabs(e);
    for (double e : xd) abs_sum_d += std::fabs(e);
    // Each sum may be off by about n * epsilon times the sum of magnitudes, and the factor 2
    // covers the two sums being compared. For n = 0 the bound is 0 and both must give exactly 0.
    EXPECT_NEAR(fast, SlowSum(x.data(), n), 2 * n * FLT_EPSILON * abs_sum) << n;
    EXPECT_NEAR(fast_d, SlowSum(xd.data(), n), 2 * n * DBL_EPSILON * abs_sum_d)
        << n;
  }
  const std::vector<float> empty;
  EXPECT_EQ(FastMatrix::Sum(View(empty)), 0.0f);
}

TEST(ReductionTest, LogSumExpMatchesTheReference) {
  const std::vector<float> zeros = {0.0f, 0.0f};
  // Two zeros give log(1 + 1) = log 2, about 0.6931472. Note that the fast routine takes the count
  // first and the reference takes the pointer first.
  EXPECT_FLOAT_EQ(FastMatrix::LogSumExp(2, zeros.data()), 0.6931472f);
  EXPECT_FLOAT_EQ(SlowLogSumExp(zeros.data(), 2), 0.6931472f);
  // The type is spelled out because a null pointer gives the compiler nothing to deduce it from.
  // With a count of 0 the pointer must not be read, and the log of an empty sum is -infinity.
  EXPECT_EQ(FastMatrix::LogSumExp<float>(0, nullptr), -kInf);
  EXPECT_EQ(SlowLogSumExp<float>(nullptr, 0), -kInf);
  EXPECT_EQ(SlowLogSumExp<double>(nullptr, 0),
            -std::numeric_limits<double>::infinity());
  for (int n : kLengths) {
    // Unlike Sum, this is held to the reference bit for bit, so the two have to add their terms
    // with the same rounding.
    const std::vector<float> x = RandomWithSpecials<float>(n, 600 + n, false);
    EXPECT_TRUE(Same(FastMatrix::LogSumExp(n, x.data()),
                     SlowLogSumExp(x.data(), n)))
        << n;
  }
  // Large values: the maximum is taken out first.
  const std::vector<float> big = {1000.0f, 1000.0f};
  // exp(1000) would overflow. With the maximum 1000 removed, the rest is log(1 + 1), and adding it
  // back gives 1000.6931472.
  EXPECT_FLOAT_EQ(FastMatrix::LogSumExp(2, big.data()), 1000.6931472f);
}

// ---------------------------------------------------------------------------
// Products.

TEST(ProductTest, DotProductAgreesWithTheReferenceAndIgnoresTheFlag) {
  for (int n : kLengths) {
    const std::vector<float> a = RandomWithSpecials<float>(n, 700 + n, false);
    const std::vector<float> b = RandomWithSpecials<float>(n, 800 + n, false);
    const float with = FastMatrix::DotProduct(a.data(), b.data(), n, true);
    const float without = FastMatrix::DotProduct(a.data(), b.data(), n, false);
    // The flag must not influence the result even in the last bit.
    EXPECT_TRUE(Same(with, without)) << n;
    double abs_sum = 0;
    for (int i = 0; i < n; ++i) abs_sum += std::fabs(double(a[i]) * b[i]);
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // arguments. The factor n + 1 allows one rounding for the product on top of those of the
    // additions.
    EXPECT_NEAR(with, (SlowInnerProduct<float, float>(a.data(), b.data(), n)),
                2 * (n + 1) * FLT_EPSILON * abs_sum)
        << n;
  }
  EXPECT_EQ(FastMatrix::DotProduct(nullptr, nullptr, 0, true), 0.0f);
  EXPECT_EQ((SlowInnerProduct<float, float>(nullptr, nullptr, 0)), 0.0f);
  EXPECT_EQ((SlowInnerProduct<double, double>(nullptr, nullptr, 0)), 0.0);
  // Small integers: every order gives the exact value.
  std::vector<float> a(37), b(37);
  float want = 0;
  for (int i = 0; i < 37; ++i) {
    // The factors lie in -2 to 2 and 1 to 3, so the sum stays within 222 in magnitude. All partial
    // sums are integers that float holds exactly, so the order of additions can't matter. The
    // length 37 is one block of 32 and five more.
    a[i] = float(i % 5 - 2);
    b[i] = float(i % 3 + 1);
    want += a[i] * b[i];
  }
  EXPECT_EQ(FastMatrix::DotProduct(a.data(), b.data(), 37, true), want);
}

// Every row of y is exactly DotProduct(row, v) * a + b * y[i].
TEST(ProductTest, AddMatVecIsTheRowDotProductScaledAndAdded) {
  for (int rows : {0, 1, 2, 3, 8}) {
    for (int cols : {0, 1, 8, 31, 33, 100}) {
      // Built with two spare columns and viewed without them, so that a
      // matrix without columns still has its rows.
      const kaldi::Matrix<float> storage = RandomMatrix<float>(
          rows, cols + 2, rows * 7 + cols, false, kaldi::kDefaultStride);
      const kaldi::SubMatrix<float> M(storage.Data(), rows, cols,
                                      storage.Stride());
      const std::vector<float> v = RandomWithSpecials<float>(cols, 11, false);
      std::vector<float> y = RandomWithSpecials<float>(rows, 12, false);
      const std::vector<float> y0 = y;
      kaldi::SubVector<float> out(y.data(), rows);
      // Called with the flag set while the comparison below clears it, which checks again that the
      // flag has no effect.
      FastMatrix::AddMatVec(0.5f, M, View(v), -2.0f, &out, true);
      for (int r = 0; r < rows; ++r) {
        const float d = FastMatrix::DotProduct(M.RowData(r), v.data(), cols,
                                               false);
        // Both factors are powers of two, so the two products are exact for these magnitudes and
        // only the addition rounds; a fused multiply-add would therefore give the same bits. With
        // a dot product of 3 and an old value of 1 the row becomes 1.5 - 2 = -0.5.
        EXPECT_TRUE(Same(y[r], d * 0.5f + -2.0f * y0[r]))
            << rows << "x" << cols << " row " << r;
      }
    }
  }
}

TEST(ProductTest, AddMatVecReadsYEvenWhenBIsZero) {
  const kaldi::Matrix<float> M(2, 3);
  const std::vector<float> v = {1.0f, 1.0f, 1.0f};
  std::vector<float> y = {kNaN, kInf};
  kaldi::SubVector<float> out(y.data(), 2);
  // BLAS routines by convention overwrite y when this factor is 0. Here y is still multiplied, and
  // 0 * NaN and 0 * infinity are both NaN, so callers must initialise y first.
  FastMatrix::AddMatVec(1.0f, M, View(v), 0.0f, &out, false);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));  // 0 * inf
}

TEST(ProductTest, AddMatVecWithoutColumnsScalesY) {
  const float storage[4] = {};
  const kaldi::SubMatrix<float> M(storage, 3, 0, 1);
  ASSERT_EQ(M.NumRows(), 3);
  std::vector<float> y = {1.0f, -2.0f, 4.0f};
  kaldi::SubVector<float> out(y.data(), 3);
  // Each row's dot product over no elements is 0, so only the factor 0.5 acts and y is halved: 1,
  // -2, 4 become 0.5, -1, 2. The null vector is valid because its length is 0.
  FastMatrix::AddMatVec(7.0f, M, kaldi::SubVector<float>(nullptr, 0), 0.5f,
                        &out, true);
  EXPECT_EQ(y, (std::vector<float>{0.5f, -1.0f, 2.0f}));
}

// ---------------------------------------------------------------------------
// Reference kernels on the documented cases.

TEST(ReferenceKernelTest, MaximumStartsFromZeroForInt8Only) {
  const std::vector<int8_t> i8 = {-5, -3};
  // The int8 scan starts at 0, so an all-negative array gives 0 and not -3. The float scan further
  // down starts at -infinity and does return -3.
  EXPECT_EQ(SlowMaximum(i8.data(), 2), 0);
  EXPECT_EQ(SlowMaximum<int8_t>(nullptr, 0), 0);
  const std::vector<int8_t> mixed = {-5, 100, 7};
  EXPECT_EQ(SlowMaximum(mixed.data(), 3), 100);
  const std::vector<float> f = {-5.0f, -3.0f};
  EXPECT_EQ(SlowMaximum(f.data(), 2), -3.0f);
  EXPECT_EQ(SlowMaximum<double>(nullptr, 0),
            -std::numeric_limits<double>::infinity());
}

TEST(ReferenceKernelTest, MinimumKeepsTheFirstIndex) {
  const std::vector<double> x = {2.0, 1.0, 1.0};
  size_t index = 9;
  EXPECT_EQ(SlowMinimum(x.data(), 3, &index), 1.0);
  EXPECT_EQ(index, 1u);
  // Reuses the index left at 1 by the previous call, so the 0 expected next shows that empty input
  // still writes it.
  EXPECT_EQ(SlowMinimum<float>(nullptr, 0, &index), kInf);
  EXPECT_EQ(index, 0u);
}

TEST(ReferenceKernelTest, SoftmaxWithoutNormalisation) {
  std::vector<float> x = {0.0f, 0.0f};
  // Each element becomes exp(x - max) and the return value is their sum, so two zeros turn into
  // two ones with the sum 2.
  EXPECT_EQ(SlowSoftmaxWoNorm(2, x.data()), 2.0f);
  EXPECT_EQ(x, (std::vector<float>{1.0f, 1.0f}));
  std::vector<double> y = {1.0, 3.0, 2.0};
  // The maximum is 3, so the terms are exp(-2), exp(0) and exp(-1), about 0.135 + 1 + 0.368 =
  // 1.503. The position of the maximum must hold exactly 1.
  EXPECT_DOUBLE_EQ(SlowSoftmaxWoNorm(3, y.data()),
                   std::exp(-2.0) + 1.0 + std::exp(-1.0));
  EXPECT_EQ(y[1], 1.0);
}

TEST(ReferenceKernelTest, QuantizationRoundsHalvesAwayAndKeepsLowBits) {
  const std::vector<float> x = {0.5f, -0.5f, 2.5f};
  std::vector<int32_t> i32(3);
  // With factor 1 and offset 0 only the rounding is visible. Rounding halves to even would give 0,
  // 0 and 2 in place of 1, -1 and 3.
  SlowQuantization(x.data(), 1.0f, 0.0f, 3, i32.data());
  EXPECT_EQ(i32, (std::vector<int32_t>{1, -1, 3}));
  std::vector<int8_t> i8(3);
  SlowQuantization(x.data(), 1.0f, 0.0f, 3, i8.data());
  EXPECT_EQ(i8, (std::vector<int8_t>{1, -1, 3}));
  const std::vector<float> big = {200.0f, 300.0f, -1.0f};
  // Out-of-range results wrap and do not saturate: 200 - 256 = -56 and 300 - 256 = 44. The same
  // inputs as uint8 below give 200, 44 and, for -1, 255.
  SlowQuantization(big.data(), 1.0f, 0.0f, 3, i8.data());
  EXPECT_EQ(i8, (std::vector<int8_t>{-56, 44, -1}));
  std::vector<uint8_t> u8(3);
  SlowQuantization(big.data(), 1.0f, 0.0f, 3, u8.data());
  EXPECT_EQ(u8, (std::vector<uint8_t>{200, 44, 255}));
  // Product and sum in float: 0.1f * 25 + 0.25f rounds to 2.75f, then 3.
  const std::vector<float> tenth = {0.1f};
  SlowQuantization(tenth.data(), 25.0f, 0.25f, 1, i32.data());
  EXPECT_EQ(i32[0], 3);
}

TEST(ReferenceKernelTest, SigmoidAndLogInDouble) {
  std::vector<double> x = {0.0, 2.0, -1.0};
  SlowSigmoid(3, x.data());
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[1], 1.0 / (1.0 + std::exp(-2.0)));
  std::vector<float> y = {1.0f, 0.0f, -1.0f};
  SlowLog(3, y.data());
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], -kInf);
  EXPECT_TRUE(std::isnan(y[2]));
}

// ---------------------------------------------------------------------------
// Operations that only fail.

struct FailingCall {
  // Used as a regular expression on the error output, which is why the full stops are escaped. It
  // may match any part of the output.
  std::string message;
  std::function<void()> call;
};

// Each call runs in a child process, so the shared matrices and arrays stay unchanged in the
// parent. That is why one object may be passed for several arguments.
TEST(FailingOperationTest, EachEndsTheProcessWithItsMessage) {
  kaldi::Matrix<float> mf(2, 2);
  kaldi::Matrix<double> md(2, 2);
  kaldi::Vector<float> vf(2);
  kaldi::Vector<double> vd(2);
  float pf[4] = {};
  double pd[4] = {};
  int k = 0;
  // The last entry passes data that starts one element after the output, so the ranges overlap
  // without being the same; the in-place kernel pair passes equal pointers and is accepted. Its
  // pattern stops at the source path, leaving the line number and the rest of the text free to
  // change.
  const std::vector<FailingCall> table = {
      {"Scale is only implemented for blas operations\\.",
       [&] { FastMatrix::Scale(1.0f, &mf); }},
      {"DestructiveSvd is only implemented for blas operations\\.",
       [&] { FastMatrix::ApplyDestructiveSvd(&vf, &mf, &mf, &mf); }},
      {"LapackGesvd is only implemented for blas operations\\.",
       [&] { FastMatrix::LapackGesvd(&vf, &mf, &mf, &mf); }},
      {"inverse mat is only implemented for blas operations\\.",
       [&] { FastMatrix::ApplyInverseMat(pf, pf, true, &mf, &k); }},
      {"inverse mat is only implemented for blas operations\\.",
       [&] { FastMatrix::ApplyInverseMat(pd, pd, false, &md, &k); }},
      {"add mat mat is only implemented for blas operations\\.",
       [&] { FastMatrix::ApplyAddMatMat(1.0f, mf, false, mf, false, 0.0f, &mf); }},
      {"Not implemented!",
       [&] { FastMatrix::AddMatMat(1.0f, mf, mf, 0.0f, &mf); }},
      {"Not implemented!",
       [&] { FastMatrix::AddMatMat(1.0, md, md, 0.0, &md); }},
      {"Slow AddMatVec is not supported for double data\\.",
       [&] { FastMatrix::AddMatVec(1.0, md, vd, 0.0, &vd); }},
      {"Dot product double v1 double v2 size dim Unimplemented!",
       [&] { FastMatrix::DotProduct(pd, pd, 4); }},
      {"Apply Rescale double scale, double data, int dim, double out "
       "Unimplemented!",
       [&] { FastMatrix::ApplyRescale(pd, pd, 4, pd); }},
      {"Apply Rescale double scale, double data, int dim, double out "
       "Unimplemented!",
       [&] { FastMatrix::ApplyRescale(vd, &md); }},
      {"Check failed at .*matrix/fast_matrix",
       [&] { FastMatrix::ApplyRescale(pf, pf + 1, 2, pf); }},
  };
  for (const FailingCall& c : table) {
    // Requires a regular exit with status 1 as well as the message, so a crash or an abort signal
    // does not pass.
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), c.message)
        << c.message;
  }
}

TEST(FailingOperationTest, FailingMessagesNameThisUnit) {
  double pd[1] = {};
  // Matches the source path within the message and not its wording, so the report has to point at
  // the unit that rejected the call.
  EXPECT_EXIT(FastMatrix::DotProduct(pd, pd, 1), ::testing::ExitedWithCode(1),
              "matrix/fast_matrix");
}

// A double matrix without rows never reaches the failing row form.
TEST(FailingOperationTest, DoubleVectorRescaleOfNoRowsDoesNothing) {
  kaldi::Matrix<double> m(0, 3);
  kaldi::Vector<double> s(3);
  // The same call with two rows ends the process, as the table above shows. Here the loop over
  // rows has nothing to do, so simply reaching the next line is the main result.
  FastMatrix::ApplyRescale(s, &m);
  EXPECT_EQ(m.NumRows(), 0);
}

TEST(FailingOperationTest, FloatVectorRescaleScalesEveryRow) {
  kaldi::Matrix<float> m(2, 3);
  m.Set(2.0f);
  kaldi::Vector<float> s(3);
  s(0) = 1.0f;
  s(1) = 0.5f;
  s(2) = -1.0f;
  // Column c is multiplied by s(c) in both rows, so 2 becomes 2, 1 and -2. Three distinct factors
  // would reveal one being applied to the wrong column.
  FastMatrix::ApplyRescale(s, &m);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(m(r, 0), 2.0f);
    EXPECT_EQ(m(r, 1), 1.0f);
    EXPECT_EQ(m(r, 2), -2.0f);
  }
}

}  // namespace
}  // namespace zelvar
