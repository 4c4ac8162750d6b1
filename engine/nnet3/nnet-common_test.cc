/*
 * Pins the writers of Index and Cindex vectors to literal bytes and text, and reads the same
 * literals back, so a change on one side alone cannot pass. The small helpers build expected data
 * by hand and run one writer or reader on a fresh string stream; the tests then work through the
 * binary step limits, the text grouping, random round trips, malformed input and a stream that
 * fails midway. The last test covers the printed forms, which have no reader here. Because the
 * literals fix the stored format, changing one of them means that data written earlier would no
 * longer read the same way.
 */
#include "engine/nnet3/nnet-common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

// A binary 32-bit integer: the size byte 4 and four little-endian bytes.
std::string Int32Bytes(int32_t v) {
  // The shifts work on the unsigned value, so negative numbers are well defined: -2 gives the
  // bytes 04 fe ff ff ff. Building the bytes by hand keeps the expectation independent of the
  // writer and of the machine's byte order.
  std::string out(1, '\x04');
  const uint32_t u = static_cast<uint32_t>(v);
  for (int b = 0; b < 4; ++b) out += static_cast<char>((u >> (8 * b)) & 0xff);
  return out;
}

// Takes an int so that the negative steps can be named directly; -124 becomes the byte 0x84.
std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// The space after the token is part of the binary form too, so binary expectations start with
// these six characters and then the count.
const std::string kHeader = "<I1V> ";

std::string WrittenIndexes(const std::vector<Index>& v, bool binary) {
  std::ostringstream os;
  WriteIndexVector(os, binary, v);
  return os.str();
}

// In text mode this gives node groups, in binary mode node markers and steps; the count in front
// is that of the elements in both.
std::string WrittenCindexes(const std::vector<Cindex>& v, bool binary) {
  std::ostringstream os;
  WriteCindexVector(os, binary, v);
  return os.str();
}

std::vector<Index> ReadIndexes(const std::string& data, bool binary) {
  std::istringstream is(data);
  std::vector<Index> v;
  ReadIndexVector(is, binary, &v);
  return v;
}

// Errors from the reader pass through to the caller, which the malformed-input test depends on.
std::vector<Cindex> ReadCindexes(const std::string& data, bool binary) {
  std::istringstream is(data);
  std::vector<Cindex> v;
  ReadCindexVector(is, binary, &v);
  return v;
}

TEST(IndexTest, OrdersByTimeThenNThenX) {
  // The first entry has the largest n and x but the smallest t, so it leads only if t is compared
  // first. (0,0,7) before (1,0,0) in turn shows n ahead of x, and the two entries with n = 1 and t
  // = 0 differ in x alone.
  const std::vector<Index> sorted = {
      {5, -1, 9}, {0, 0, 7}, {1, 0, 0}, {1, 0, 2}, {0, 3, 0}};
  std::vector<Index> shuffled = {sorted[3], sorted[0], sorted[4], sorted[2],
                                 sorted[1]};
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  EXPECT_EQ(Index(), Index(0, 0, 0));
  // Cindexes order by node before index.
  EXPECT_LT(Cindex(1, Index(0, 9, 0)), Cindex(2, Index(0, -9, 0)));
}

TEST(IndexTest, HashersGiveWrappingSumsSignExtended) {
  // 1 + 1619 * 2 + 15649 * 3.
  EXPECT_EQ(IndexHasher()(Index(1, 2, 3)), size_t{50186});
  // 15649 * 200000 = 3129800000 wraps to -1165167296 in 32 bits.
  EXPECT_EQ(IndexHasher()(Index(0, 0, 200000)),
            static_cast<size_t>(int64_t{-1165167296}));
  // 5 + 1619 * 1 + 15649 * 2 + 89809 * 3.
  EXPECT_EQ(CindexHasher()(Cindex(5, Index(1, 2, 3))), size_t{302349});
  // A small negative sum shows the sign extension without any wrapping: converted to size_t it
  // lies just below the top of the range instead of being a 32-bit positive number.
  EXPECT_EQ(CindexHasher()(Cindex(0, Index(0, -1, 0))),
            static_cast<size_t>(int64_t{-15649}));
}

TEST(IndexTest, WritesAndReadsOneIndex) {
  std::ostringstream text;
  Index(1, -2, 3).Write(text, false);
  EXPECT_EQ(text.str(), "<I1> 1 -2 3 ");
  std::ostringstream binary;
  Index(1, -2, 3).Write(binary, true);
  EXPECT_EQ(binary.str(),
            "<I1> " + Int32Bytes(1) + Int32Bytes(-2) + Int32Bytes(3));
  for (const std::string& data : {text.str(), binary.str()}) {
    std::istringstream is(data);
    Index index;
    // The two forms differ, so comparing the data with the binary string is enough to choose the
    // mode.
    index.Read(is, data == binary.str());
    EXPECT_EQ(index, Index(1, -2, 3));
  }
}

TEST(IndexVectorTest, EmptyVectorIsTokenAndZeroCount) {
  // Text mode writes no bracket for an empty Cindex vector, since a bracket belongs to a run of
  // elements and there is none.
  EXPECT_EQ(WrittenIndexes({}, false), "<I1V> 0 ");
  EXPECT_EQ(WrittenIndexes({}, true), kHeader + Int32Bytes(0));
  EXPECT_EQ(WrittenCindexes({}, false), "<I1V> 0 ");
  EXPECT_EQ(WrittenCindexes({}, true), kHeader + Int32Bytes(0));
  EXPECT_TRUE(ReadIndexes("<I1V> 0 ", false).empty());
  EXPECT_TRUE(ReadCindexes(kHeader + Int32Bytes(0), true).empty());
}

// The first byte is the step from frame 0 with n and x 0, and the other 99 are steps of one frame.
// The elements therefore take 100 bytes, against 16 bytes each in the full form.
TEST(IndexVectorTest, RunOfFramesTakesOneByteEach) {
  std::vector<Index> v;
  for (int t = 0; t < 100; ++t) v.emplace_back(0, t, 0);
  const std::string expected =
      kHeader + Int32Bytes(100) + Byte(0) + std::string(99, '\x01');
  EXPECT_EQ(WrittenIndexes(v, true), expected);
  EXPECT_EQ(ReadIndexes(expected, true), v);
}

TEST(IndexVectorTest, BinaryFormsOfTheFirstElement) {
  // Byte 127 announces the full form: n, t and x follow as three 5-byte integers, making 16 bytes
  // with the announcing byte.
  const std::string full_prefix = kHeader + Int32Bytes(1) + Byte(127);
  struct Case {
    Index index;
    std::string bytes;
  };
  // Both ends of the one-byte range are covered: t of 124 and -124 fit, 125 does not. For the
  // first element a nonzero n or x also forces the full form, even with t = 0.
  const Case cases[] = {
      {Index(0, 124, 0), kHeader + Int32Bytes(1) + Byte(124)},
      {Index(0, -124, 0), kHeader + Int32Bytes(1) + Byte(-124)},
      {Index(0, 125, 0),
       full_prefix + Int32Bytes(0) + Int32Bytes(125) + Int32Bytes(0)},
      {Index(1, 0, 0),
       full_prefix + Int32Bytes(1) + Int32Bytes(0) + Int32Bytes(0)},
      {Index(0, 0, -1),
       full_prefix + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(-1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrittenIndexes({c.index}, true), c.bytes) << c.index;
    EXPECT_EQ(ReadIndexes(c.bytes, true), std::vector<Index>{c.index});
  }
}

TEST(CindexVectorTest, BinaryFormsOfTheFirstElement) {
  // The marker '|' has the character code 124, the same value as a one-byte step could have. The
  // cases below therefore depend on place: where a marker may stand, 124 opens a node, and
  // directly after a marker it can only be a step.
  const std::string node3 = kHeader + Int32Bytes(1) + "|" + Int32Bytes(3);
  struct Case {
    Cindex cindex;
    std::string bytes;
  };
  // Cindex steps of n use the bytes around 125: +1 gives 126 and -1 gives 124. Steps of t must
  // stay clear of them, so 123 is the largest that fits in one byte here, one less than in a plain
  // Index vector.
  const Case cases[] = {
      // 124 is no t step for cindexes.
      {Cindex(3, Index(0, 124, 0)),
       node3 + Byte(127) + Int32Bytes(0) + Int32Bytes(124) + Int32Bytes(0)},
      {Cindex(3, Index(0, 123, 0)), node3 + Byte(123)},
      {Cindex(3, Index(1, 0, 0)), node3 + Byte(126)},
      // After a node marker an n step of -1 is the byte 124.
      {Cindex(3, Index(-1, 0, 0)), node3 + Byte(124)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrittenCindexes({c.cindex}, true), c.bytes) << c.cindex;
    EXPECT_EQ(ReadCindexes(c.bytes, true), std::vector<Cindex>{c.cindex});
  }
}

// Without a marker in front, the byte for an n step of -1 would be 124 and be read as a node
// marker. The writer has to spend 16 bytes on (0,5,0) instead, although only n changed and only by
// one.
TEST(CindexVectorTest, NStepOfMinusOneWithinANodeUsesTheFullForm) {
  const std::vector<Cindex> v = {Cindex(2, Index(1, 5, 0)),
                                 Cindex(2, Index(0, 5, 0))};
  // The first element is in the full form as well, because its n and t both differ from the zero
  // start.
  const std::string expected = kHeader + Int32Bytes(2) + "|" + Int32Bytes(2) +
                               Byte(127) + Int32Bytes(1) + Int32Bytes(5) +
                               Int32Bytes(0) + Byte(127) + Int32Bytes(0) +
                               Int32Bytes(5) + Int32Bytes(0);
  EXPECT_EQ(WrittenCindexes(v, true), expected);
  EXPECT_EQ(ReadCindexes(expected, true), v);
}

TEST(CindexVectorTest, TextFormGroupsRunsOfOneNode) {
  const std::vector<Cindex> v = {Cindex(2, Index(0, 0, 0)),
                                 Cindex(2, Index(0, 1, 0)),
                                 Cindex(4, Index(1, -3, 2))};
  // The count 3 is the number of elements, not of the two groups. A group closes where the node
  // changes, so the reader needs both the count and the brackets to find the end.
  const std::string expected =
      "<I1V> 3 [2 :<I1> 0 0 0 <I1> 0 1 0 ][4 :<I1> 1 -3 2 ]";
  EXPECT_EQ(WrittenCindexes(v, false), expected);
  EXPECT_EQ(ReadCindexes(expected, false), v);
  // White space between the parts is skipped.
  EXPECT_EQ(ReadCindexes("<I1V> 3 [ 2 : <I1> 0 0 0 <I1> 0 1 0 ] [ 4 : "
                         "<I1> 1 -3 2 ] ",
                         false),
            v);
}

// Vectors drawn so that every binary form occurs: t steps at and beyond the
// one-byte limits, n steps of -1, 0 and 1, changes of x and of node.
std::vector<Cindex> RandomCindexes(std::mt19937* rng, int size) {
  std::uniform_int_distribution<int> kind(0, 6);
  std::uniform_int_distribution<int> small(-124, 124);
  std::vector<Cindex> v;
  // One Cindex is carried through the loop and changed in a single way per draw, so neighbours
  // usually differ by just the step that the case produces.
  Cindex c(0, Index());
  for (int i = 0; i < size; ++i) {
    switch (kind(*rng)) {
      case 0: c.second.t += small(*rng); break;
      // The remainder is -1, 0 or 1, giving t steps of 124, 125 and 126. These straddle the Index
      // limit of 124 and all lie above the Cindex limit of 123.
      case 1: c.second.t += 125 + small(*rng) % 2; break;
      case 2: c.second.n -= 1; break;
      case 3: c.second.n += 1; break;
      case 4: c.second.x += small(*rng); break;
      // The remainder lies between -4 and 4, so negative nodes occur, and so does the node already
      // held, which repeats the previous element exactly.
      case 5: c.first = small(*rng) % 5; break;
      // A jump in n and t together, with t up to 124000 either way, is far outside the one-byte
      // steps.
      default: c.second = Index(small(*rng), -small(*rng) * 1000, 0); break;
    }
    v.push_back(c);
  }
  return v;
}

TEST(CindexVectorTest, RandomVectorsRoundTripInBothModes) {
  std::mt19937 rng(7);
  // Counts the pairs where n falls by one with node, t and x unchanged, the case whose short byte
  // would collide with the node marker.
  int n_minus_one_within_node = 0;
  for (int trial = 0; trial < 50; ++trial) {
    // The first trial has size 0, so the empty vector makes the round trip too.
    const std::vector<Cindex> cindexes = RandomCindexes(&rng, trial * 7);
    std::vector<Index> indexes;
    for (size_t i = 0; i < cindexes.size(); ++i) {
      // The nodes are dropped but the order is kept, so the plain Index form meets the same steps
      // in n, t and x.
      indexes.push_back(cindexes[i].second);
      if (i > 0 && cindexes[i].first == cindexes[i - 1].first &&
          cindexes[i].second.n == cindexes[i - 1].second.n - 1 &&
          cindexes[i].second.t == cindexes[i - 1].second.t &&
          cindexes[i].second.x == cindexes[i - 1].second.x) {
        ++n_minus_one_within_node;
      }
    }
    for (bool binary : {false, true}) {
      EXPECT_EQ(ReadCindexes(WrittenCindexes(cindexes, binary), binary),
                cindexes);
      EXPECT_EQ(ReadIndexes(WrittenIndexes(indexes, binary), binary),
                indexes);
    }
  }
  // The standard leaves the numbers a distribution draws to the library. This check makes sure the
  // colliding case really came up, instead of letting the test pass without it.
  EXPECT_GT(n_minus_one_within_node, 0);
}

TEST(IndexVectorTest, MalformedVectorsRaiseTheirErrors) {
  struct Case {
    std::string name;
    std::string data;
    bool binary;
    bool cindex;
    std::string message;
  };
  // The prefix promises one element, so whatever a case appends is read as that element.
  const std::string one = kHeader + Int32Bytes(1);
  // The numbers after "saw" in the text cases are character codes: 50 is '2', 60 is '<', and -1 is
  // the end of the input. The count of 2000000000 stands before a single element byte and must
  // still end in the end-of-file error.
  const Case cases[] = {
      {"index byte 125", one + Byte(125), true, false,
       "Unexpected character \x7d encountered while reading Index vector."},
      {"index byte -125", one + Byte(-125), true, false,
       "encountered while reading Index vector."},
      {"cindex byte -127", one + "|" + Int32Bytes(0) + Byte(-127), true, true,
       "encountered while reading Cindex vector."},
      {"negative count", kHeader + Int32Bytes(-3), true, false,
       "Error reading Index vector: size = -3"},
      {"negative cindex count", "<I1V> -1 ", false, true,
       "Error reading Index vector: size = -1"},
      {"index count beyond the data", kHeader + Int32Bytes(2000000000) +
       Byte(0), true, false, "End of file while reading vector of Index."},
      {"cindex count beyond the data", one + "|" + Int32Bytes(0),
       true, true, "End of file while reading vector of Cindex."},
      {"cindex without node marker", one + Byte(3), true, true,
       "Cindex vector, saw byte 3"},
      {"text without [", "<I1V> 1 2 :<I1> 0 0 0 ]", false, true,
       "ReadCintegerVector: expected to see [, saw 50, at file position"},
      {"text without :", "<I1V> 1 [2 <I1> 0 0 0 ]", false, true,
       "ReadCintegerVector: expected to see :, saw 60, at file position"},
      {"text without ]", "<I1V> 1 [2 :<I1> 0 0 0 ", false, true,
       "ReadCintegerVector: expected to see ], saw -1, at file position"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf([&c] {
      if (c.cindex) {
        ReadCindexes(c.data, c.binary);
      } else {
        ReadIndexes(c.data, c.binary);
      }
    });
    // Only a part of the message is compared, since the text around it, such as the file position,
    // is not what the case is about.
    EXPECT_NE(error.find(c.message), std::string::npos)
        << c.name << ": " << error;
  }
}

// An output buffer that takes `limit` bytes and refuses the rest.
class LimitedBuf : public std::streambuf {
 public:
  explicit LimitedBuf(size_t limit) : limit_(limit) {}

 protected:
  // No put area is ever set, so each character arrives here singly and the limit is exact to the
  // byte. Characters are counted and dropped; returning eof makes the ostream set its bad bit
  // without throwing.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof() || taken_ == limit_) return traits_type::eof();
    ++taken_;
    return c;
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

TEST(IndexVectorTest, ElementWrittenToFailedStreamRaisesOutputError) {
  // Room for the token and the count, not for the index bytes.
  const size_t room = kHeader.size() + 5;
  LimitedBuf index_buf(room);
  std::ostream index_os(&index_buf);
  EXPECT_NE(ErrorOf([&index_os] {
              WriteIndexVector(index_os, true, {Index(0, 1, 0)});
            }).find("Output stream error detected"),
            std::string::npos);
  // One byte for '|' and five for the node number bring the limit to 17. The failure then falls on
  // the index step and not on the marker, which shows that the element itself checks the stream.
  LimitedBuf cindex_buf(room + 6);  // and the node marker with the node
  std::ostream cindex_os(&cindex_buf);
  EXPECT_NE(ErrorOf([&cindex_os] {
              WriteCindexVector(cindex_os, true, {Cindex(1, Index(0, 1, 0))});
            }).find("Output stream error detected"),
            std::string::npos);
}

TEST(PrintTest, CompressedForms) {
  const std::vector<std::string> names = {"input", "tdnn1", "output"};
  struct Case {
    std::string expected;
    std::string printed;
  };
  auto print_ints = [](const std::vector<int32_t>& v) {
    std::ostringstream os;
    PrintIntegerVector(os, v);
    return os.str();
  };
  auto print_indexes = [](const std::vector<Index>& v) {
    std::ostringstream os;
    PrintIndexes(os, v);
    return os.str();
  };
  auto print_cindexes = [&names](const std::vector<Cindex>& v) {
    std::ostringstream os;
    PrintCindexes(os, v, names);
    return os.str();
  };
  auto print_cindex = [&names](const Cindex& c) {
    std::ostringstream os;
    PrintCindex(os, c, names);
    return os.str();
  };
  auto stream = [](const auto& value) {
    std::ostringstream os;
    os << value;
    return os.str();
  };
  // Ten frames of one n and x must shrink to a single range, (0,0:9).
  std::vector<Index> ten;
  for (int t = 0; t < 10; ++t) ten.emplace_back(0, t, 0);
  // The forms differ in when they compress. Integers 1, 2 and 7, 7 stay as they are and three in a
  // row become 4:6 or -1x3, while two frames are enough for an index range, as in (0,3:4,2). A
  // node that returns after another one gets its name printed again, since only neighbours are
  // grouped.
  const Case cases[] = {
      {"[-1x3, 4:6, 9]", print_ints({-1, -1, -1, 4, 5, 6, 9})},
      {"[1, 2]", print_ints({1, 2})},
      {"[-1x5]", print_ints({-1, -1, -1, -1, -1})},
      {"[7, 7, 3]", print_ints({7, 7, 3})},
      {"[ ]", print_ints({})},
      {"[(0,0:2), (0,5), (1,5)]",
       print_indexes({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 5, 0}, {1, 5, 0}})},
      {"[(0,0:9)]", print_indexes(ten)},
      {"[(0,3:4,2), (0,5)]", print_indexes({{0, 3, 2}, {0, 4, 2}, {0, 5, 0}})},
      {"[ ]", print_indexes({})},
      {"input[(0,0:1)]output[(0,0)]input[(0,2)]",
       print_cindexes({{0, {0, 0, 0}}, {0, {0, 1, 0}}, {2, {0, 0, 0}},
                       {0, {0, 2, 0}}})},
      {"[ ]", print_cindexes({})},
      {"output(0,5)", print_cindex({2, {0, 5, 0}})},
      {"tdnn1(1,-2,3)", print_cindex({1, {1, -2, 3}})},
      {"(0 5 0)", stream(Index(0, 5, 0))},
      {"(3 (0 5 0))", stream(Cindex(3, Index(0, 5, 0)))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
