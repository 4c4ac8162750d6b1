/*
 * Checks how Vector grows by reading its public data, size and capacity fields. Tests use growToN
 * to reach a chosen capacity at once and push_back to trigger the doubling. Messages are read from
 * captured stderr, so a capture starts just before the step under test. Refused and failed growths
 * are followed by checks that storage, size and capacity are as before.
 */
#include "container/vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar {
namespace C {
namespace {

TEST(CompactVectorTest, CapacityDoublesFromOne) {
  Vector<int, uint32_t> v;
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.size, 0u);
  EXPECT_EQ(v.capacity, 0u);
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 10; ++i) {
    v.push_back(i * 3);
    capacities.push_back(v.capacity);
  }
  // Entry i is the capacity after push i + 1; pushes 1, 2, 3, 5 and 9 find the vector full and
  // reallocate.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 2, 4, 4, 8, 8, 8, 8, 16, 16}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], i * 3);
}

TEST(CompactVectorTest, WarnsOnlyWhenTheNewCapacityPassesTheLimit) {
  Vector<uint8_t, uint32_t> v;
  // Reserving first means the loop fills the storage without growing, so the next push is the
  // first doubling.
  v.growToN(32768);
  for (int i = 0; i < 32768; ++i) v.push_back(static_cast<uint8_t>(i));
  testing::internal::CaptureStderr();
  v.push_back(1);  // 32768 -> 65536
  // grow() warns only above 99999, so 65536 stays silent and the next doubling, to 131072, is
  // reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(v.capacity, 65536u);
  while (v.size < 65536) v.push_back(2);
  testing::internal::CaptureStderr();
  v.push_back(3);  // 65536 -> 131072
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.substr(0, 1), "W") << log;
  EXPECT_NE(log.find("vector size is large, new size : 131072, sizeof(T) : 1"),
            std::string::npos)
      << log;
  EXPECT_EQ(v.capacity, 131072u);
  EXPECT_EQ(v[32767], static_cast<uint8_t>(32767));
}

TEST(CompactVectorTest, GrowToTheSameCapacityStillMovesTheStorage) {
  Vector<std::string, uint32_t> v;
  v.push_back("a");
  v.push_back("b");
  const std::string* before = v.data;
  v.growToN(v.capacity);
  // growToN allocates the new block before it frees the old one, so the two addresses must differ
  // even at equal capacity.
  EXPECT_NE(v.data, before);
  EXPECT_EQ(v.capacity, 2u);
  EXPECT_EQ(v[0], "a");
  EXPECT_EQ(v[1], "b");
}

TEST(CompactVectorTest, SixteenBitSizeRefusesMoreThan65535) {
  Vector<int*, uint16_t> v;
  v.push_back(nullptr);
  int* const* before = v.data;
  testing::internal::CaptureStderr();
  const char* thrown = nullptr;
  try {
    // The argument is a size_t, so the limit is checked before narrowing; cast to 16 bits, 65536
    // would become 0.
    v.growToN(65536);
  } catch (const char* text) {
    thrown = text;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Too small vector, need grow to size");
  EXPECT_EQ(log.substr(0, 1), "E") << log;
  EXPECT_NE(log.find("max value : 65535, need grow to size : 65536"),
            std::string::npos)
      << log;
  EXPECT_EQ(v.data, before);
  EXPECT_EQ(v.size, 1);
  EXPECT_EQ(v.capacity, 1);
}

TEST(CompactVectorTest, SixteenBitGrowthStopsAtTheLimit) {
  Vector<uint8_t, uint16_t> v;
  v.growToN(65535);
  for (int i = 0; i < 65535; ++i) v.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(v.size, 65535);
  testing::internal::CaptureStderr();
  bool threw = false;
  try {
    // The wanted size is computed as a size_t, giving 131070; in 16 bits it would wrap to 65534
    // and pass the check.
    v.push_back(0);  // full: twice the size does not fit
  } catch (const char*) {
    threw = true;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(threw);
  EXPECT_NE(log.find("need grow to size : 131070"), std::string::npos) << log;
  EXPECT_EQ(v.size, 65535);
  EXPECT_EQ(v.capacity, 65535);
  EXPECT_EQ(v[65534], static_cast<uint8_t>(65534));
}

// An element whose copy throws on a chosen instance.
struct Fragile {
  static int copies_left;
  static int live;
  int value;
  explicit Fragile(int v) : value(v) { ++live; }
  Fragile(const Fragile& o) : value(o.value) {
    // The test uses the value before the decrement, so a setting of 2 allows two copies and fails
    // the third. Throwing before the increment keeps live balanced, because no destructor runs for
    // an object whose constructor threw.
    if (copies_left-- == 0) throw 42;
    ++live;
  }
  ~Fragile() { --live; }
};
int Fragile::copies_left = 1000;
int Fragile::live = 0;

TEST(CompactVectorTest, AThrowingCopyLeavesTheVectorUnchanged) {
  {
    Vector<Fragile, uint32_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(Fragile(i));
    const Fragile* before = v.data;
    Fragile::copies_left = 2;  // the third copy throws
    EXPECT_THROW(v.growToN(8), int);
    Fragile::copies_left = 1000;
    EXPECT_EQ(v.data, before);
    EXPECT_EQ(v.capacity, 4u);
    ASSERT_EQ(v.size, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i].value, i);
    // The two copies made before the throw were destroyed again, leaving only the four originals.
    EXPECT_EQ(Fragile::live, 4);
    v.uncreate();
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(Fragile::live, 0);
  }
  // The destructor calls uncreate() a second time here; a count below 0 would reveal elements
  // destroyed twice.
  EXPECT_EQ(Fragile::live, 0);
}

TEST(CompactVectorTest, PushingAnElementOfItselfSurvivesGrowth) {
  Vector<std::string, uint32_t> v;
  v.push_back("first element, long enough to live on the heap");
  v.push_back(v[0]);  // grows from 1 to 2 while copying v[0]
  EXPECT_EQ(v[1], v[0]);
}

}  // namespace
}  // namespace C
}  // namespace zelvar
