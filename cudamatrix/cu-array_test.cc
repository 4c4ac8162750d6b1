#include "cudamatrix/cu-array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/address_space_for_test.h"

namespace kaldi {
namespace {

TEST(CuArrayTest, ResizeToTheSameDimensionKeepsTheStorage) {
  CuArray<int32_t> a(std::vector<int32_t>{3, -1, 4});
  const int32_t* data = a.Data();
  a.Resize(3, kUndefined);
  EXPECT_EQ(a.Data(), data);
  std::vector<int32_t> v;
  a.CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({3, -1, 4}));
  // The set-zero type clears the elements without reallocating.
  a.Resize(3, kSetZero);
  EXPECT_EQ(a.Data(), data);
  a.CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({0, 0, 0}));
}

TEST(CuArrayTest, NewDimensionsAllocateAndZeroFrees) {
  CuArray<Int32Pair> a;
  EXPECT_EQ(a.Dim(), 0);
  EXPECT_EQ(a.Data(), nullptr);
  a.Resize(0);  // an empty array stays empty
  EXPECT_EQ(a.Data(), nullptr);
  a.Resize(5);
  ASSERT_EQ(a.Dim(), 5);
  ASSERT_NE(a.Data(), nullptr);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(a.Data()[i].first, 0);
    EXPECT_EQ(a.Data()[i].second, 0);
  }
  a.Resize(0);
  EXPECT_EQ(a.Dim(), 0);
  EXPECT_EQ(a.Data(), nullptr);
}

TEST(CuArrayTest, CopiesOwnTheirStorage) {
  CuArray<int32_t> a(std::vector<int32_t>{1, 2});
  CuArray<int32_t> b(a);
  CuArray<int32_t> c;
  c = a;
  a.Data()[0] = 9;
  a.Destroy();
  std::vector<int32_t> v;
  b.CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({1, 2}));
  c.CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({1, 2}));
  EXPECT_NE(b.Data(), c.Data());
}

// Runs in the death test's child process only: with the address space
// limited to 1 GiB, the 8 GiB of 2^30 pairs cannot be allocated.
void ResizeBeyondTheAddressSpace() {
  zelvar::CapAddressSpaceAt(size_t{1} << 30);
  CuArray<Int32Pair> a;
  a.Resize(1 << 30);
}

TEST(CuArrayDeathTest, FailedAllocationEndsTheProcess) {
  if (!zelvar::kAddressSpaceCapUsable) GTEST_SKIP() << zelvar::kNoAddressSpaceCap;
  EXPECT_DEATH(
      ResizeBeyondTheAddressSpace(),
      "Memory allocation failed when initializing CuVector with dimension "
      "1073741824 object size in bytes: 8");
}

}  // namespace
}  // namespace kaldi
