/*
 * Checks integer, random-number and log-domain helpers with small tables, fixed seeds and
 * statistical bounds. The random tests share the C library's one global generator, so each seeds
 * it first, and the exact ones reseed to replay a known sequence through the helper. One extra or
 * missing draw would shift the later values and fail them.
 */
#include "util/kaldi-math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace kaldi {
namespace {

TEST(RoundUpToNearestPowerOfTwo, Table) {
  struct Case {
    // 1073741824 is 2^30, the largest power of two an int32_t can hold, so the table goes no
    // higher.
    int32_t n, expected;
  } cases[] = {{1, 1},     {2, 2},     {3, 4},
               {400, 512}, {512, 512}, {1073741824, 1073741824},
               {0, 0},     {-5, 0},    {1073741823, 1073741824}};
  for (const Case& c : cases) {
    EXPECT_EQ(RoundUpToNearestPowerOfTwo(c.n), c.expected) << c.n;
  }
}

TEST(Gcd, TableAndBothZero) {
  struct Case {
    int m, n, expected;
  } cases[] = {{12, 8, 4}, {0, -5, 5},  {-12, 18, 6}, {7, 0, 7},
               {-7, 0, 7}, {-4, -6, 2}, {17, 5, 1},   {9, 9, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(Gcd(c.m, c.n), c.expected) << c.m << " " << c.n;
  }
  // GoogleTest allows one stderr capturer at a time, so this capture has to be released at the end
  // of the test.
  testing::internal::CaptureStderr();
  try {
    Gcd(0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(") Undefined GCD since m = 0, n = 0."),
              std::string::npos)
        << what;
  }
  testing::internal::GetCapturedStderr();
}

TEST(Rand, FollowsTheCLibraryGenerator) {
  std::srand(7);
  const int a = std::rand(), b = std::rand(), c = std::rand();
  std::srand(7);
  EXPECT_EQ(Rand(), a);
  RandomState state;  // takes one draw
  EXPECT_EQ(state.seed, b + 27437);
  EXPECT_EQ(Rand(&state), c);  // the state changes nothing
}

TEST(RandInt, StaysInRangeAndEqualBoundsDrawNothing) {
  std::srand(1);
  const int next = [] {
    std::srand(1);
    return std::rand();
  }();
  std::srand(1);
  EXPECT_EQ(RandInt(7, 7), 7);
  EXPECT_EQ(Rand(), next);  // nothing was drawn
  // The fixed seed makes the outcome repeatable; 2000 draws over 8 values make missing either
  // bound very unlikely.
  std::srand(3);
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 2000; ++i) {
    const int r = RandInt(-3, 4);
    ASSERT_GE(r, -3);
    ASSERT_LE(r, 4);
    seen_low |= r == -3;
    seen_high |= r == 4;
  }
  EXPECT_TRUE(seen_low && seen_high);
}

TEST(RandInt, IsMinPlusOneDrawModuloTheRange) {
  std::srand(9);
  const int r1 = std::rand(), r2 = std::rand();
  std::srand(9);
  // The range counts both bounds: 4 - (-3) + 1 = 8 values here, and 1000 - 10 + 1 = 991 below.
  EXPECT_EQ(RandInt(-3, 4), -3 + r1 % 8);
  EXPECT_EQ(RandInt(10, 1000), 10 + r2 % 991);
}

TEST(WithProb, ZeroAndOneDrawNothing) {
  std::srand(5);
  const int next = std::rand();
  std::srand(5);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(WithProb(0));
    EXPECT_TRUE(WithProb(1));
  }
  EXPECT_EQ(std::rand(), next);
}

TEST(WithProb, FrequencyMatchesProbability) {
  std::srand(11);
  for (float p : {0.25f, 0.9f}) {
    int hits = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) hits += WithProb(p);
    // The standard error is about 0.003 for p = 0.25, so 0.02 leaves room for more than six of
    // them.
    EXPECT_NEAR(hits / static_cast<double>(n), p, 0.02) << p;
  }
  // A tiny probability goes through the two-stage draw and stays rare.
  int hits = 0;
  for (int i = 0; i < 20000; ++i) hits += WithProb(1e-9f);
  EXPECT_EQ(hits, 0);
}

TEST(RandPoisson, ZeroLambdaGivesZeroAndMeanMatches) {
  std::srand(2);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandPoisson(0), 0);
  double sum = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const int k = RandPoisson(3.0f);
    ASSERT_GE(k, 0);
    sum += k;
  }
  // A Poisson variable's variance equals its mean, so the standard error is sqrt(3 / 20000), about
  // 0.012.
  EXPECT_NEAR(sum / n, 3.0, 0.1);
}

TEST(LogAdd, AddsInTheLinearDomainUpToTheThreshold) {
  // This is the logarithm of the double epsilon, 2^-52: a smaller term added to 1 is lost in
  // rounding.
  EXPECT_DOUBLE_EQ(kMinLogDiffDouble, -36.04365338911715);
  const struct {
    double x, y, expected;
  } kCases[] = {
      {0.0, 0.0, std::log(2.0)},
      {std::log(0.25), std::log(0.5), std::log(0.75)},
      {std::log(0.5), std::log(0.25), std::log(0.75)},
      {-1e300, 3.0, 3.0},
      {-INFINITY, -2.5, -2.5},
      {-INFINITY, -INFINITY, -INFINITY},
      // Beyond the threshold the smaller argument is dropped.
      {10.0, 10.0 - 36.1, 10.0},
  };
  for (const auto& c : kCases) {
    EXPECT_DOUBLE_EQ(LogAdd(c.x, c.y), c.expected) << c.x << " " << c.y;
  }
  // Just inside the threshold the smaller argument still counts.
  EXPECT_GT(LogAdd(0.0, -36.0), 0.0);
  EXPECT_EQ(LogAdd(0.0, -36.1), 0.0);
}

}  // namespace
}  // namespace kaldi
