/*
 * Checks string compression and its inverse against each other and, for the packed form, against
 * zlib's own one-shot function. Inputs are generated from fixed seeds, so each run sees the same
 * bytes. Sizes are picked around the 16384-byte piece in which the code under test works, and the
 * failure tests cut, damage or extend a valid stream.
 */
#include "util/encode/zlib_util.h"

#include <zlib.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// Text of `n` bytes that compresses but not trivially.
std::string SampleText(size_t n) {
  std::string s;
  unsigned state = 12345;
  while (s.size() < n) {
    state = state * 1103515245u + 12345u;
    s += "word" + std::to_string((state >> 16) % 500) + ((state & 0x100) ? "\n" : " ");
  }
  // The loop stops after a whole word and may overshoot, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// Uncompresses with zlib's one-shot function, independent of the code under
// test.
std::string ReferenceUncompress(const std::string& packed, size_t size) {
  std::string out(size, '\0');
  // The length goes in as the capacity of the buffer and comes back as the number of bytes
  // written.
  uLongf out_len = size;
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &out_len,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) {
    return "<failed>";
  }
  out.resize(out_len);
  return out;
}

// 16383 bytes still go out in one finishing piece. 16384 bytes are sent as a full piece without
// the finish flush, followed by an empty finishing piece.
TEST(ZlibUtilTest, RoundTripsAcrossPieceBoundaries) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385},
                   size_t{3 * 16384}, size_t{200000}}) {
    SCOPED_TRACE(n);
    const std::string text = SampleText(n);
    std::string packed;
    ASSERT_TRUE(ZlibStringCompress(text, &packed, -1));
    // One spare byte keeps the buffer non-empty for n = 0 and leaves room for a surplus byte to
    // show up.
    EXPECT_EQ(ReferenceUncompress(packed, n + 1), text);
    std::string unpacked;
    ASSERT_TRUE(ZlibStringUnCompress(packed, &unpacked));
    EXPECT_EQ(unpacked, text);
  }
}

TEST(ZlibUtilTest, IncompressibleInputLargerThanTheOutputBuffer) {
  std::string noise;
  unsigned state = 7;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1664525u + 1013904223u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  // Level 0 stores without compressing, so the packed form exceeds one output buffer and has to be
  // drained in several rounds.
  for (int level : {0, 1, 9}) {
    std::string packed;
    ASSERT_TRUE(ZlibStringCompress(noise, &packed, level)) << level;
    std::string unpacked;
    ASSERT_TRUE(ZlibStringUnCompress(packed, &unpacked)) << level;
    EXPECT_EQ(unpacked, noise) << level;
  }
}

TEST(ZlibUtilTest, BothFunctionsAppendToTheirOutput) {
  std::string packed = "head";
  ASSERT_TRUE(ZlibStringCompress("body", &packed, 6));
  ASSERT_EQ(packed.substr(0, 4), "head");
  std::string unpacked = "prefix:";
  // Inflating must start at the zlib header, so the four bytes of "head" are skipped.
  ASSERT_TRUE(ZlibStringUnCompress(packed.substr(4), &unpacked));
  EXPECT_EQ(unpacked, "prefix:body");
}

TEST(ZlibUtilTest, EmptyInputCompressesToAValidStreamOfNothing) {
  std::string packed;
  ASSERT_TRUE(ZlibStringCompress("", &packed, -1));
  // Even a stream without content carries a header and a checksum.
  EXPECT_FALSE(packed.empty());
  std::string unpacked = "x";
  ASSERT_TRUE(ZlibStringUnCompress(packed, &unpacked));
  EXPECT_EQ(unpacked, "x");
}

TEST(ZlibUtilTest, EmptyInputDoesNotUncompress) {
  std::string unpacked;
  // The decoding loop is never entered, so the end of a stream is never seen and the result is
  // false.
  EXPECT_FALSE(ZlibStringUnCompress("", &unpacked));
  EXPECT_EQ(unpacked, "");
}

TEST(ZlibUtilTest, StreamCutShortFailsWithTheBytesDecodedSoFar) {
  const std::string text = SampleText(100000);
  std::string packed;
  ASSERT_TRUE(ZlibStringCompress(text, &packed, 1));
  std::string unpacked;
  EXPECT_FALSE(ZlibStringUnCompress(packed.substr(0, packed.size() / 2), &unpacked));
  EXPECT_FALSE(unpacked.empty());
  EXPECT_LT(unpacked.size(), text.size());
  EXPECT_EQ(unpacked, text.substr(0, unpacked.size()));

  // Only the checksum is missing.
  unpacked.clear();
  // A zlib stream ends in a four-byte checksum. Without it the end of the stream is not reported,
  // although the content may be fully decoded.
  EXPECT_FALSE(ZlibStringUnCompress(packed.substr(0, packed.size() - 4), &unpacked));
}

TEST(ZlibUtilTest, DamagedStreamFails) {
  std::string packed;
  ASSERT_TRUE(ZlibStringCompress(SampleText(5000), &packed, -1));
  std::string bad_header = packed;
  // The low four bits of the first header byte name the compression method, and zero is not
  // deflate.
  bad_header[0] = 0x00;
  std::string out;
  EXPECT_FALSE(ZlibStringUnCompress(bad_header, &out));
  std::string bad_checksum = packed;
  // XOR with a non-zero value is certain to change the byte.
  bad_checksum[bad_checksum.size() - 1] ^= 0x55;
  out.clear();
  EXPECT_FALSE(ZlibStringUnCompress(bad_checksum, &out));
  out.clear();
  EXPECT_FALSE(ZlibStringUnCompress("not a zlib stream", &out));
}

TEST(ZlibUtilTest, BytesAfterTheStreamAreIgnored) {
  std::string packed;
  ASSERT_TRUE(ZlibStringCompress("content", &packed, -1));
  std::string unpacked;
  ASSERT_TRUE(ZlibStringUnCompress(packed + "trailing garbage", &unpacked));
  EXPECT_EQ(unpacked, "content");
}

TEST(ZlibUtilTest, InvalidLevelFailsInit) {
  std::string packed = "keep";
  // zlib accepts levels from -1 to 9, so initialization fails before anything is appended.
  EXPECT_FALSE(ZlibStringCompress("x", &packed, 42));
  EXPECT_EQ(packed, "keep");
}

}  // namespace
}  // namespace zelvar
