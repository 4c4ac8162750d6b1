/*
 * Checks the string helpers with tables of cases and the memory helpers by using the memory they
 * return. Alignment is tested on the raw function and again through AlignedVector. The two ways an
 * allocation can fail are kept apart: a size that overflows throws, while a request the system
 * refuses ends the process.
 */
#include "nimra/utils/basic_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {
namespace {

TEST(SplitTest, KeepsOnlyNonEmptyPiecesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"node:1", {"node", "1"}},  {"a::b", {"a", "b"}},
      {":a:b:", {"a", "b"}},      {"::", {}},
      {"plain", {"plain"}},       {"", {}},
      {"x:y:z", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    // Split must clear old contents, which the cases expecting no pieces would otherwise show.
    std::vector<std::string> out = {"stale", "entries"};
    Split(c.text, ':', &out);
    EXPECT_EQ(out, c.pieces) << "\"" << c.text << "\"";
  }
}

TEST(StartsWithTest, ComparesTheFirstPrefixLengthCharacters) {
  struct Case {
    std::string s, prefix;
    bool case_sensitive, expected;
  };
  // The last row guards against folding case by flipping a bit: '[' is 0x5B and '{' is 0x7B, 0x20
  // apart like a letter pair, yet they must differ.
  const Case cases[] = {
      {"0.1.3", "0.1", true, true},     {"0.2", "0.1", true, false},
      {"0.1", "0.1.3", true, false},    {"0.1", "0.1.3", false, false},
      {"abc", "", true, true},          {"", "", false, true},
      {"Version", "vERs", false, true}, {"Version", "vERs", true, false},
      {"Version", "Vers", true, true},  {"a[c", "A{C", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsWith(c.s, c.prefix, c.case_sensitive), c.expected)
        << c.s << " / " << c.prefix << " / " << c.case_sensitive;
  }
}

TEST(MemCopyTest, CopiesExactlyTheBytesAsked) {
  const char src[] = "abcdef";
  char dst[7] = "------";
  MemCopy(dst, src, 3);
  EXPECT_STREQ(dst, "abc---");
  MemCopy(nullptr, nullptr, 0);
}

TEST(AlignedMallocTest, ReturnsSixtyFourByteAlignedWritableMemory) {
  for (size_t bytes = 1; bytes <= 4096; ++bytes) {
    void* p = AlignedMalloc(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << bytes;
    // Writes the full size asked for, so a block that is too short can show up as heap damage.
    memset(p, 0xab, bytes);
    free(p);
  }
}

TEST(AlignedAllocatorTest, VectorsStartOnSixtyFourBytesAndOverflowThrows) {
  for (size_t n : {1, 3, 1000}) {
    AlignedVector<float> v(n, 1.5f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 64, 0u) << n;
    EXPECT_EQ(v.back(), 1.5f);
  }
  AlignedAllocator<int32_t> allocator;
  try {
    // Half the maximum exceeds the limit of max / 4 for a 4-byte element, so the throw comes
    // before any allocation.
    allocator.allocate(std::numeric_limits<size_t>::max() / 2);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "AlignedAllocator<T>::allocate() - Integer overflow.");
  }
}

TEST(AlignedMallocDeathTest, FailedAllocationIsTheBasicUtilsCheck) {
  EXPECT_EXIT(AlignedMalloc(SIZE_MAX - 4096), testing::ExitedWithCode(1),
              "FATAL  Check failed at nimra/utils/basic_utils:[0-9]+ \n$");
}

}  // namespace
}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
