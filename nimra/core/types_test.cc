/*
 * Pins the codes, names and operator sets that types.h exposes, so that a shift in the tables
 * shows up as a failure. Name lookups are sampled at chosen codes, the name tables are also
 * indexed through the enumerators, and codes beyond either end must throw. The tests share no
 * state.
 */
#include "nimra/core/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zelvar {
namespace nimra {
namespace {

TEST(TypesTest, NamesOfChosenCodes) {
  EXPECT_EQ(OpTypeName(0), "kUnknown");
  EXPECT_EQ(OpTypeName(5), "kConst");
  EXPECT_EQ(OpTypeName(30), "kSparsify");
  EXPECT_EQ(OpTypeName(46), "kNimraHotF32");
  EXPECT_EQ(OpTypeName(67), "kSlice2");
  EXPECT_EQ(OpTypeName(72), "kSoftSign");
  EXPECT_EQ(DataTypeName(6), "kSizeT");
  EXPECT_EQ(DataTypeName(2), "kInt8");
  EXPECT_EQ(MemoryTypeName(3), "kExternal");
  EXPECT_EQ(MemoryTypeName(4), "kTemporary");
  EXPECT_EQ(DataTypeName(0), "kUnknown");
  EXPECT_EQ(MemoryTypeName(0), "kUnknown");
}

TEST(TypesTest, EnumeratorsMatchTheirNames) {
  EXPECT_STREQ(kOpTypeNames[OpType::kLayerwiseProduct], "kLayerwiseProduct");
  EXPECT_STREQ(kOpTypeNames[OpType::kSimpleGRUCell], "kSimpleGRUCell");
  EXPECT_STREQ(kDataTypeNames[DataType::kChar], "kChar");
  EXPECT_STREQ(kMemoryTypeNames[MemoryType::kShared], "kShared");
  // Code 72 is the last valid one, since the 73 names are counted from 0.
  EXPECT_EQ(OpType::kSoftSign, 72);
}

TEST(TypesTest, OpNamesAreDistinct) {
  // The set drops duplicates, so a name used twice would leave fewer than 73 entries.
  std::set<std::string> names(kOpTypeNames.begin(), kOpTypeNames.end());
  EXPECT_EQ(names.size(), 73u);
}

TEST(TypesTest, CodesOutsideTheTablesThrowOutOfRange) {
  EXPECT_THROW(OpTypeName(73), std::out_of_range);
  EXPECT_THROW(OpTypeName(-1), std::out_of_range);
  EXPECT_THROW(DataTypeName(7), std::out_of_range);
  EXPECT_THROW(MemoryTypeName(5), std::out_of_range);
  EXPECT_THROW(MemoryTypeName(-3), std::out_of_range);
}

TEST(TypesTest, FixedOperatorSets) {
  // Comparing as vectors fixes the order as well as the members.
  EXPECT_EQ(std::vector<int>(kInPlaceOpTypes.begin(), kInPlaceOpTypes.end()),
            (std::vector<int>{25, 28, 16, 29, 33, 42, 11}));
  EXPECT_EQ(std::vector<int>(kAliasingOpTypes.begin(), kAliasingOpTypes.end()),
            (std::vector<int>{26, 67}));
  EXPECT_EQ(std::count(kInPlaceOpTypes.begin(), kInPlaceOpTypes.end(),
                       OpType::kSoftSign),
            0);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
