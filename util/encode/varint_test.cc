/*
 * Checks variable-length integers and the length-prefixed slices built on them. One table of
 * values with their exact bytes drives both the writer test and the reader test, so the two
 * directions are held to the same encoding. The later tests feed hand-built bytes, among them
 * cut-short, overlong and padded numbers. Readers come in two forms: one takes a view and advances
 * it past what it read, the other takes a start and a limit and returns the next position, or null
 * on failure.
 */
#include "util/encode/varint.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

using zelvar::StringPiece;

// Takes ints because values such as 0x80 in braces would be a narrowing error for a signed char.
// Building byte by byte also keeps zero bytes, at which a plain string literal would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

struct EncodingCase {
  uint64_t value;
  std::string bytes;
};

// Most values sit at a point where the length changes, one byte for every seven bits: 127 fits in
// one byte, 128 needs two. For 300 the low seven bits are 44, which with the continuation bit 0x80
// gives 0xAC, and the remaining 2 gives 0x02.
const EncodingCase kCases[] = {
    {0, Bytes({0x00})},
    {1, Bytes({0x01})},
    {127, Bytes({0x7F})},
    {128, Bytes({0x80, 0x01})},
    {300, Bytes({0xAC, 0x02})},
    {16383, Bytes({0xFF, 0x7F})},
    {16384, Bytes({0x80, 0x80, 0x01})},
    {(1u << 21) - 1, Bytes({0xFF, 0xFF, 0x7F})},
    {(1u << 28) - 1, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
    {1u << 28, Bytes({0x80, 0x80, 0x80, 0x80, 0x01})},
    {0xFFFFFFFFu, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
    {1ull << 32, Bytes({0x80, 0x80, 0x80, 0x80, 0x10})},
    {(1ull << 63) - 1,
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
    {std::numeric_limits<uint64_t>::max(),
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
};

TEST(VarintTest, EncodesTheShortestFormInEveryWriter) {
  for (const EncodingCase& c : kCases) {
    SCOPED_TRACE(c.value);
    // The leading "x" proves that the string writer appends instead of replacing.
    std::string s = "x";
    PutVarint64(&s, c.value);
    EXPECT_EQ(s, "x" + c.bytes);
    std::ostringstream os;
    PutVarint64(&os, c.value);
    EXPECT_EQ(os.str(), c.bytes);
    // Ten bytes is the longest case: nine groups of seven bits cover 63 bits, and the tenth byte
    // holds the last one.
    char buffer[10];
    EXPECT_EQ(EncodeVarint64(buffer, c.value) - buffer,
              static_cast<long>(c.bytes.size()));
    EXPECT_EQ(VarintLength(c.value), static_cast<int32_t>(c.bytes.size()));
    // The 32-bit writers must produce the same bytes, but only for values that the cast below does
    // not cut.
    if (c.value <= 0xFFFFFFFFu) {
      std::string s32;
      PutVarint32(&s32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(s32, c.bytes);
      std::ostringstream os32;
      PutVarint32(&os32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(os32.str(), c.bytes);
      EXPECT_EQ(EncodeVarint32(buffer, static_cast<uint32_t>(c.value)) - buffer,
                static_cast<long>(c.bytes.size()));
    }
  }
}

TEST(VarintTest, DecodesEveryEncodingAndMovesTheView) {
  for (const EncodingCase& c : kCases) {
    SCOPED_TRACE(c.value);
    // The tail makes sure that the reader stops at the byte without a continuation bit and not
    // merely at the end of the data.
    const std::string data = c.bytes + "tail";
    StringPiece in(data);
    // 12345 is not in the table, so a reader that never stored its result would be noticed.
    uint64_t v64 = 12345;
    ASSERT_TRUE(GetVarint64(&in, &v64));
    EXPECT_EQ(v64, c.value);
    EXPECT_EQ(in.as_string(), "tail");
    // Comparing addresses shows that the view still points into the same data.
    EXPECT_EQ(in.data(), data.data() + c.bytes.size());
    if (c.value <= 0xFFFFFFFFu) {
      StringPiece in32(data);
      uint32_t v32 = 12345;
      ASSERT_TRUE(GetVarint32(&in32, &v32));
      EXPECT_EQ(v32, c.value);
      EXPECT_EQ(in32.as_string(), "tail");
    }
  }
}

// The 32-bit reader takes at most five bytes and the 64-bit reader ten. Six bytes therefore fail
// the first and pass the second, where they mean 1 shifted left by 35, and eleven bytes fail both.
TEST(VarintTest, TruncatedOrOverlongInputFailsAndChangesNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok32;
    bool ok64;
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"continuation at the limit", Bytes({0x80}), false, false},
      {"cut after four bytes", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), false, false},
      {"six bytes", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false, true},
      {"eleven bytes",
       Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringPiece in(c.bytes);
    uint32_t v32 = 7;
    EXPECT_EQ(GetVarint32(&in, &v32), c.ok32);
    if (!c.ok32) {
      EXPECT_EQ(v32, 7u);
      EXPECT_EQ(in.data(), c.bytes.data());
      EXPECT_EQ(in.size(), c.bytes.size());
    }
    // A fresh view starts the 64-bit read at the first byte, whatever the 32-bit read did to the
    // other one.
    StringPiece in64(c.bytes);
    uint64_t v64 = 7;
    EXPECT_EQ(GetVarint64(&in64, &v64), c.ok64);
    if (!c.ok64) {
      EXPECT_EQ(v64, 7u);
      EXPECT_EQ(in64.size(), c.bytes.size());
    }
  }
}

TEST(VarintTest, LongerEncodingsAndHighBitsOfTheFifthByte) {
  // 1 written in three bytes is accepted.
  const std::string padded = Bytes({0x81, 0x80, 0x00});
  uint32_t v = 0;
  // 0x81 contributes 1, and the two bytes after it add only zero groups.
  EXPECT_EQ(GetVarint32Ptr(padded.data(), padded.data() + 3, &v), padded.data() + 3);
  EXPECT_EQ(v, 1u);
  // Bits beyond 32 in the fifth byte are dropped.
  const std::string wide = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  // Five groups carry 35 bits. The fifth is shifted left by 28, so only its low four bits fit.
  EXPECT_EQ(GetVarint32Ptr(wide.data(), wide.data() + 5, &v), wide.data() + 5);
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(VarintTest, PointerReadersStopAtTheLimit) {
  const std::string data = Bytes({0xAC, 0x02, 0x05});
  uint32_t v = 0;
  // The limit falls after 0xAC, whose continuation bit promises another byte.
  EXPECT_EQ(GetVarint32Ptr(data.data(), data.data() + 1, &v), nullptr);
  // With the limit right behind the number, the reader must succeed without needing the 0x05.
  EXPECT_EQ(GetVarint32PtrFallback(data.data(), data.data() + 2, &v), data.data() + 2);
  EXPECT_EQ(v, 300u);
  uint64_t v64 = 0;
  EXPECT_EQ(GetVarint64Ptr(data.data() + 2, data.data() + 3, &v64), data.data() + 3);
  EXPECT_EQ(v64, 5u);
  EXPECT_EQ(GetVarint64Ptr(data.data(), data.data(), &v64), nullptr);
}

TEST(LengthPrefixedSliceTest, RoundTripsSlices) {
  std::string out;
  PutLengthPrefixedSlice(&out, StringPiece());
  EXPECT_EQ(out, Bytes({0x00}));
  const std::string big(200, 'b');
  const std::string abc = "abc";
  PutLengthPrefixedSlice(&out, StringPiece(abc));
  PutLengthPrefixedSlice(&out, StringPiece(big));
  // The empty slice takes 1 byte, "abc" takes 1 + 3, and a count of 200 is above 127 and so needs
  // 2 bytes before its 200.
  EXPECT_EQ(out.size(), 1u + 4u + 2u + 200u);

  StringPiece in(out);
  StringPiece slice;
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &slice));
  EXPECT_TRUE(slice.empty());
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &slice));
  EXPECT_EQ(slice.as_string(), "abc");
  ASSERT_TRUE(GetLengthPrefixedSlice(&in, &slice));
  EXPECT_EQ(slice.as_string(), big);
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &slice));

  const char* p = out.data();
  const char* limit = out.data() + out.size();
  // Each returned position is the start of the next slice, and the last one must equal the limit.
  p = GetLengthPrefixedSlice(p, limit, &slice);
  p = GetLengthPrefixedSlice(p, limit, &slice);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(slice.as_string(), "abc");
  EXPECT_EQ(GetLengthPrefixedSlice(p, limit, &slice), limit);
  EXPECT_EQ(slice.size(), 200u);
}

TEST(LengthPrefixedSliceTest, ShortSliceFailsAfterTheCount) {
  // The count promises five bytes, but three follow.
  const std::string data = Bytes({0x05, 'a', 'b', 'c'});
  StringPiece in(data);
  const std::string keep = "keep";
  StringPiece slice(keep);
  EXPECT_FALSE(GetLengthPrefixedSlice(&in, &slice));
  // The view has been moved past the count and now starts at the 3 bytes.
  EXPECT_EQ(in.as_string(), "abc");
  EXPECT_EQ(slice.as_string(), "keep");

  EXPECT_EQ(GetLengthPrefixedSlice(data.data(), data.data() + data.size(), &slice),
            nullptr);
  EXPECT_EQ(slice.as_string(), "keep");
  const std::string bad_count = Bytes({0x80});
  StringPiece in2(bad_count);
  EXPECT_FALSE(GetLengthPrefixedSlice(&in2, &slice));
  // Here the count itself is unfinished, so nothing is consumed, unlike the case above where a
  // complete count was.
  EXPECT_EQ(in2.size(), 1u);
}

}  // namespace
}  // namespace util
