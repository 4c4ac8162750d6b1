/*
 * Checks the record readers against streams built in memory. Fields written by cereal's own
 * archive must read back equal, while streams cut short must end in the archive's exception and
 * leave the output as it was. The short streams are put together by hand from a raw count and
 * filler bytes. The last test runs its reader in a child process, where the lowered address space
 * limit cannot disturb the other tests.
 */
#include "nimra/core/record.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/address_space_for_test.h"

namespace zelvar {
namespace nimra {
namespace record {
namespace {

// Writes the values back to back with nothing between them, so a test must read them in the same
// order and with the matching types.
template <typename... T>
std::string Written(const T&... values) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(values...);
  }
  return out.str();
}

// Copies the count in the host's byte order, which equals the file format's order on a
// little-endian machine.
std::string Count(uint64_t n) {
  return std::string(reinterpret_cast<char*>(&n), 8);
}

TEST(RecordTest, FieldsReadAsCerealWritesThem) {
  const std::string text(3 << 20, 'q');  // three pieces and more
  // 600000 floats take 2400000 bytes: two full pieces of 1 MiB and a last one of 302848 bytes.
  std::vector<float> floats(600000);
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = i * 0.5f - 7.0f;
  const std::vector<int32_t> ints = {1, -2, 2147483647};
  const std::vector<int8_t> codes = {-127, 0, 127};
  const std::vector<uint8_t> bytes = {0, 255, 9};
  const std::vector<char> chars = {'a', '\0', 'z'};
  const std::vector<std::vector<int32_t>> lists = {{1, 2}, {}, {-5}};
  std::istringstream in(
      Written(text, floats, ints, codes, bytes, chars, lists, true, false));
  cereal::BinaryInputArchive archive(in);
  // Outputs that already hold something show that a reader replaces the old contents instead of
  // appending to them.
  std::string got_text = "stale";
  std::vector<float> got_floats = {9.0f};
  std::vector<int32_t> got_ints;
  std::vector<int8_t> got_codes;
  std::vector<uint8_t> got_bytes;
  std::vector<char> got_chars;
  std::vector<std::vector<int32_t>> got_lists = {{7}};
  ReadString(archive, &got_text);
  ReadVector(archive, &got_floats);
  ReadVector(archive, &got_ints);
  ReadVector(archive, &got_codes);
  ReadVector(archive, &got_bytes);
  ReadVector(archive, &got_chars);
  ReadIntVectors(archive, &got_lists);
  EXPECT_TRUE(ReadBool(archive));
  EXPECT_FALSE(ReadBool(archive));
  // Reaching the end shows that the readers together took exactly the bytes that were written.
  EXPECT_EQ(in.peek(), EOF);
  EXPECT_EQ(got_text, text);
  EXPECT_EQ(got_floats, floats);
  EXPECT_EQ(got_ints, ints);
  EXPECT_EQ(got_codes, codes);
  EXPECT_EQ(got_bytes, bytes);
  EXPECT_EQ(got_chars, chars);
  EXPECT_EQ(got_lists, lists);
}

TEST(RecordTest, BoolVectorsTakeAnyNonZeroByteAsTrue) {
  // The explicit length 4 keeps the zero byte, at which a plain C string would end.
  std::istringstream in(Count(4) + std::string("\x01\x00\x02\xff", 4));
  cereal::BinaryInputArchive archive(in);
  std::vector<bool> flags;
  ReadBoolVector(archive, &flags);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true, true}));
}

TEST(RecordTest, ShortReadsThrowTheArchiveExceptionAndKeepTheOutput) {
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  // Three floats need 12 bytes but 10 follow. 2^40 floats would be 4 TiB, so the first piece asks
  // for 1 MiB and gets 100 bytes.
  const Case cases[] = {
      {"count cut", std::string("\x02\x00\x00", 3),
       "Failed to read 8 bytes from input stream! Read 3"},
      {"elements cut", Count(3) + std::string(10, 'x'),
       "Failed to read 12 bytes from input stream! Read 10"},
      {"huge count", Count(uint64_t{1} << 40) + std::string(100, 'x'),
       "Failed to read 1048576 bytes from input stream! Read 100"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    cereal::BinaryInputArchive archive(in);
    std::vector<float> out = {1.0f, 2.0f};
    try {
      ReadVector(archive, &out);
      ADD_FAILURE() << c.name;
    } catch (const cereal::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f})) << c.name;
  }
  // The outer count announces 2^50 lists; the first list announces one element, and the stream
  // ends before it.
  std::istringstream lists(Count(uint64_t{1} << 50) + Count(1));
  cereal::BinaryInputArchive archive(lists);
  std::vector<std::vector<int32_t>> out;
  EXPECT_THROW(ReadIntVectors(archive, &out), cereal::Exception);
}

// The address space is capped a little above what the process uses, so a
// reader that allocated the announced 4 TiB (or even a few hundred MiB)
// would fail with std::bad_alloc instead of the archive's exception.
void ReadHugeCountUnderAddressSpaceLimit() {
  // Each outcome has its own exit code: 2 for a cap that could not be set, 0 for the expected
  // exception, 3 for a failed allocation, 4 for a read that did not throw.
  if (!CapAddressSpaceAbove(size_t{64} << 20)) exit(2);
  std::istringstream in(Count(uint64_t{1} << 40) + std::string(100, 'x'));
  cereal::BinaryInputArchive archive(in);
  std::vector<float> out;
  try {
    ReadVector(archive, &out);
  } catch (const cereal::Exception&) {
    fputs("archive exception\n", stderr);
    exit(0);
  } catch (const std::bad_alloc&) {
    fputs("bad_alloc\n", stderr);
    exit(3);
  }
  exit(4);
}

TEST(RecordDeathTest, HugeCountFailsOnTheShortReadWithoutAllocatingIt) {
  EXPECT_EXIT(ReadHugeCountUnderAddressSpaceLimit(),
              ::testing::ExitedWithCode(0), "archive exception");
}

}  // namespace
}  // namespace record
}  // namespace nimra
}  // namespace zelvar
