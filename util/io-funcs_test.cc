/*
 * Pins down the token stream format byte by byte and checks that each reader accepts what the
 * writers produce. Small helpers write one value to a string or read one back, and most tests run
 * the same data through binary and text mode. Two kinds of failure are told apart: errors that are
 * thrown, checked by EXPECT_READ_ERROR or a local catch, and failures that end the process,
 * checked by EXPECT_FATAL in a death test. Error texts are compared as well, so rewording a
 * message in the readers means changing it here.
 */
#include "util/io-funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/address_space_for_test.h"

namespace kaldi {
namespace {

// The parameter type is int because a value such as 0xFF would be a narrowing error for a signed
// char in braces.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Escapes text for the POSIX extended regex of a death test.
std::string Quote(const std::string& text) {
  // The expected messages contain parentheses, dots and brackets, which would otherwise act as
  // operators. "bool (x)" becomes "bool \(x\)".
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// The statement runs in a child process and must both exit with status 1 and print the text to
// stderr.
#define EXPECT_FATAL(statement, text) \
  EXPECT_EXIT(statement, testing::ExitedWithCode(1), Quote(text))

// The text of the toolkit error `read` raises; empty when it raises none.
std::string ReadError(const std::function<void()>& read) {
  // Only runtime errors are turned into text. An exception of another type passes through and
  // fails the calling test.
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Captures stderr because raising the toolkit error also prints it, which would clutter the test
// log. When nothing is thrown the text is empty, and the search for a non-empty message fails as
// it should.
#define EXPECT_READ_ERROR(statement, text)                               \
  do {                                                                   \
    testing::internal::CaptureStderr();                                  \
    const std::string error_text = ReadError([&] { statement; });        \
    testing::internal::GetCapturedStderr();                              \
    EXPECT_NE(error_text.find(text), std::string::npos) << error_text;   \
  } while (0)

// Every call uses a new stream, so text output has the default precision of six digits and not the
// seven that InitOutputStream would set.
template <class T>
std::string Written(bool binary, T value) {
  std::ostringstream os;
  WriteBasicType(os, binary, value);
  return os.str();
}

// The fail check also covers readers that return without an error but leave the stream broken.
template <class T>
T ReadBack(const std::string& data, bool binary) {
  std::istringstream is(data);
  T value{};
  ReadBasicType(is, binary, &value);
  EXPECT_FALSE(is.fail());
  return value;
}

// The size byte is the width, negated for unsigned integers: 256 - 4 is 0xFC and 256 - 8 is 0xF8.
// The expected value bytes have the low byte first, so the test assumes a little-endian machine.
TEST(WriteBasicType, BinaryBytesAreExact) {
  EXPECT_EQ(Written(true, true), "T");
  EXPECT_EQ(Written(true, false), "F");
  EXPECT_EQ(Written(true, int32_t{-1}), Bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Written(true, uint32_t{1}), Bytes({0xFC, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Written(true, uint64_t{2}),
            Bytes({0xF8, 0x02, 0, 0, 0, 0, 0, 0, 0}));
  // The bits of 0.5f are 0x3F000000, and those of the double 1.0 below are 0x3FF0000000000000.
  // Reals keep a positive size byte.
  EXPECT_EQ(Written(true, 0.5f), Bytes({0x04, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(Written(true, 1.0), Bytes({0x08, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(WriteBasicType, TextFormsEndInOneSpace) {
  EXPECT_EQ(Written(false, true), "T ");
  EXPECT_EQ(Written(false, int32_t{-1}), "-1 ");
  EXPECT_EQ(Written(false, uint64_t{18446744073709551615ull}),
            "18446744073709551615 ");
  // An 8-bit integer has to appear as digits and not as the character with that code.
  EXPECT_EQ(Written(false, int8_t{-5}), "-5 ");
  EXPECT_EQ(Written(false, 0.25f), "0.25 ");
}

// Round trip of every basic type in both modes. Text values are chosen to be
// exact at the stream's default precision.
template <class T>
void ExpectRoundTrip(T value) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    WriteBasicType(os, binary, value);
    // The second copy shows that reading the first one stops exactly where the next item begins.
    WriteBasicType(os, binary, value);
    std::istringstream is(os.str());
    T first{}, second{};
    ReadBasicType(is, binary, &first);
    ReadBasicType(is, binary, &second);
    EXPECT_EQ(first, value) << "binary=" << binary;
    EXPECT_EQ(second, value) << "binary=" << binary;
    if (binary) {
      // Binary round trips are byte-exact.
      std::ostringstream again;
      // Comparing the rewritten bytes catches a difference that == on the values would not see,
      // such as the sign of a zero.
      WriteBasicType(again, true, first);
      WriteBasicType(again, true, second);
      EXPECT_EQ(again.str(), os.str());
    }
  }
}

TEST(BasicTypes, RoundTripInBothModes) {
  ExpectRoundTrip(true);
  ExpectRoundTrip(false);
  ExpectRoundTrip(int32_t{0});
  ExpectRoundTrip(std::numeric_limits<int32_t>::min());
  ExpectRoundTrip(std::numeric_limits<int32_t>::max());
  ExpectRoundTrip(std::numeric_limits<uint32_t>::max());
  ExpectRoundTrip(std::numeric_limits<uint64_t>::max());
  ExpectRoundTrip(int16_t{-300});
  // -128 and 255 are the ends of the two 8-bit ranges, so the range check of the text reader must
  // still let them through.
  ExpectRoundTrip(int8_t{-128});
  ExpectRoundTrip(uint8_t{255});
  ExpectRoundTrip(int64_t{-5000000000});
  ExpectRoundTrip(0.0f);
  ExpectRoundTrip(-1.5f);
  ExpectRoundTrip(1024.5f);
  ExpectRoundTrip(-0.0625);
  // Six digits is the most that the default precision prints exactly.
  ExpectRoundTrip(123456.0);
}

TEST(BasicTypes, BinaryRoundTripKeepsEveryFloatBit) {
  // Several of these need more digits than text output would give, and the smallest denormal would
  // be lost by a conversion that flushes to zero.
  for (float f : {3.14159274f, 1e-38f, -7.5e30f,
                  std::numeric_limits<float>::denorm_min()}) {
    std::string data = Written(true, f);
    EXPECT_EQ(ReadBack<float>(data, true), f);
  }
  const double d = 0.1;
  EXPECT_EQ(ReadBack<double>(Written(true, d), true), d);
}

// Widening 0.5f is exact. The double 0.1 is rounded on the way to float and must give the same
// value as the literal 0.1f.
TEST(ReadBasicType, RealsAcceptTheOtherWidthInBinary) {
  EXPECT_EQ(ReadBack<double>(Bytes({0x04, 0x00, 0x00, 0x00, 0x3F}), true), 0.5);
  EXPECT_EQ(ReadBack<float>(Written(true, 0.1), true), 0.1f);
}

TEST(ReadBasicType, TextBoolLeavesTheSpaceForTheNextReader) {
  std::istringstream is("  T F");
  bool a = false, b = true;
  ReadBasicType(is, false, &a);
  // Only the letter is consumed. The second read passes the space because text mode skips white
  // space before an item.
  EXPECT_EQ(is.peek(), ' ');
  ReadBasicType(is, false, &b);
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
}

TEST(ReadBasicType, FailuresRaiseTheToolkitErrorWithTheirTexts) {
  // The unsigned size byte 0xFC is read as -4, while int32_t expects 4.
  EXPECT_READ_ERROR(ReadBack<int32_t>(Written(true, uint32_t{1}), true),
               "ReadBasicType: did not get expected integer type, -4 vs. 4.  "
               "You can change this code to successfully read it later, if "
               "needed.");
  EXPECT_READ_ERROR(ReadBack<int32_t>("", true),
               "ReadBasicType: encountered end of stream.");
  // The size byte promises four value bytes, but two follow.
  EXPECT_READ_ERROR(ReadBack<int32_t>(Bytes({0x04, 0x01, 0x02}), true),
               "Read failure in ReadBasicType, file position is ");
  EXPECT_READ_ERROR(ReadBack<int32_t>("abc", false),
               "Read failure in ReadBasicType, file position is ");
  // 300 parses as a number and fails only on the range of uint8_t.
  EXPECT_READ_ERROR(ReadBack<uint8_t>("300 ", false),
               "Read failure in ReadBasicType, file position is ");
  // The position is still 0 because the reader peeks at the letter before taking it.
  EXPECT_READ_ERROR(ReadBack<bool>("X", false),
               "Read failure in ReadBasicType<bool>, file position is 0");
  // 5 is neither the width of a float nor that of a double, so the second accepted width does not
  // help.
  EXPECT_READ_ERROR(ReadBack<float>(Bytes({0x05, 0, 0, 0, 0}), true),
               "ReadBasicType: expected float, saw 5, at file position 0");
  EXPECT_READ_ERROR(ReadBack<double>(Bytes({0x08, 0, 0}), true),
               "ReadBasicType: failed to read, at file position ");
  EXPECT_READ_ERROR(ReadBack<float>("x", false),
               "ReadBasicType: failed to read, at file position ");
}

TEST(WriteBasicType, FailedStreamThrowsForIntegers) {
  std::ostringstream os;
  // A stream marked bad beforehand stands for any write error, such as a full disk.
  os.setstate(std::ios::badbit);
  try {
    WriteBasicType(os, true, int32_t{3});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Write failure in WriteBasicType.");
  }
}

// Needs a death test because the bool writer logs a fatal error where the integer writer throws.
TEST(WriteBasicTypeDeathTest, FailedStreamEndsTheProcessForBool) {
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  EXPECT_FATAL(WriteBasicType(os, true, true),
               "Write failure in WriteBasicType<bool>");
}

// An empty vector still has its size byte and a zero count. For {1, -1} the bytes are the width 4,
// the count 2 and then two blocks of four bytes.
TEST(IntegerVector, BinaryAndTextForms) {
  struct Case {
    std::vector<int32_t> v;
    std::string binary;
    std::string text;
  } cases[] = {
      {{}, Bytes({0x04, 0, 0, 0, 0}), "[ ]\n"},
      {{1, -1},
       Bytes({0x04, 2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       "[ 1 -1 ]\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream b, t;
    WriteIntegerVector(b, true, c.v);
    WriteIntegerVector(t, false, c.v);
    EXPECT_EQ(b.str(), c.binary);
    EXPECT_EQ(t.str(), c.text);
    for (bool binary : {true, false}) {
      std::istringstream is(binary ? c.binary : c.text);
      // Starts with three elements so that a reader which appended, or kept old elements, would
      // give a wrong result.
      std::vector<int32_t> back = {7, 7, 7};
      ReadIntegerVector(is, binary, &back);
      EXPECT_EQ(back, c.v);
    }
  }
}

// White space is optional around the brackets, since a number ends at ']' by itself, and line
// breaks count like spaces. "[]" never enters the element loop.
TEST(IntegerVector, TextReaderAcceptsLooseSpacing) {
  struct Case {
    const char* text;
    std::vector<int32_t> expected;
  } cases[] = {
      {"[]", {}},
      {"  [1 2 3]", {1, 2, 3}},
      {"[ 1\n2\n  3\n]\n", {1, 2, 3}},
      {"\n[\t-4 ]", {-4}},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.text);
    std::vector<int32_t> v;
    ReadIntegerVector(is, false, &v);
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(IntegerVector, BadInputRaisesTheToolkitError) {
  auto read = [](const std::string& data, bool binary) {
    std::istringstream is(data);
    std::vector<int32_t> v;
    ReadIntegerVector(is, binary, &v);
  };
  // The closing bracket is missing, so the reader tries for a third number at the end of input and
  // fails.
  EXPECT_READ_ERROR(read("[ 1 2", false),
               "ReadIntegerVector: read failure at file position ");
  EXPECT_READ_ERROR(read("[ 1 x ]", false),
               "ReadIntegerVector: read failure at file position ");
  // 40 is the character code of '(', because the message prints the peeked character as a number.
  EXPECT_READ_ERROR(
      read("( 1 )", false),
      "ReadIntegerVector: expected to see [, saw 40, at file position 0");
  EXPECT_READ_ERROR(read(Bytes({0x08, 0, 0, 0, 0}), true),
               "ReadIntegerVector: expected to see type of size 4, saw instead "
               "8, at file position 0");
  // Four 0xFF bytes are a count of -1, which is refused before any element is read.
  EXPECT_READ_ERROR(read(Bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}), true),
               "ReadIntegerVector: read failure at file position ");
  // Three elements need 12 bytes, and only 4 are there.
  EXPECT_READ_ERROR(read(Bytes({0x04, 3, 0, 0, 0, 1, 0, 0, 0}), true),
               "ReadIntegerVector: read failure at file position ");
}

// A count of 2^31-1 elements (8 GiB) in front of 4 bytes. The address space
// is capped first, so a reader that allocated the whole count up front would
// die of std::bad_alloc instead of failing with its message.
// Ends the (death test's) process with status 1 when the read raises the
// toolkit error, which has printed its text.
void ReadHugeCountWithCappedMemory() {
  // The limit is 1 GiB. The reader's first step asks for 2^20 elements of 4 bytes, or 4 MiB, and
  // so fits easily, while the full count would not.
  zelvar::CapAddressSpaceAt(size_t{1} << 30);
  std::istringstream is(Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}));
  std::vector<int32_t> v;
  try {
    ReadIntegerVector(is, true, &v);
  } catch (const std::runtime_error&) {
    // EXPECT_FATAL wants exit status 1; letting the exception escape would abort the process by a
    // signal instead.
    std::exit(1);
  }
}

TEST(IntegerVectorDeathTest, HugeCountInShortStreamFailsWithoutAllocating) {
  EXPECT_FATAL(ReadHugeCountWithCappedMemory(),
               "ReadIntegerVector: read failure at file position ");
}

TEST(Tokens, WriteAndReadInBothModes) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    WriteToken(os, binary, "<Dim>");
    WriteToken(os, binary, std::string("SE"));
    // Tokens look the same in both modes, with the space as part of the format and not just
    // decoration.
    EXPECT_EQ(os.str(), "<Dim> SE ");
    std::istringstream is(os.str());
    std::string a, b;
    ReadToken(is, binary, &a);
    ReadToken(is, binary, &b);
    EXPECT_EQ(a, "<Dim>");
    EXPECT_EQ(b, "SE");
    // Reading the last token also takes its separator, so nothing is left.
    EXPECT_EQ(is.peek(), EOF);
  }
}

// The output must stay empty, which holds because the token is checked before the first character
// is written.
TEST(Tokens, InvalidTokensThrowBeforeWriting) {
  for (const char* bad : {"", "a b", "tab\there"}) {
    std::ostringstream os;
    testing::internal::CaptureStderr();
    EXPECT_THROW(WriteToken(os, true, bad), std::runtime_error) << bad;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(os.str(), "");
  }
  testing::internal::CaptureStderr();
  try {
    CheckToken("a b");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(what.rfind("ERROR (", 0), 0u) << what;
    EXPECT_NE(what.find(") Token is not a valid token (contains space): 'a b'"),
              std::string::npos)
        << what;
  }
  try {
    CheckToken("");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Token is empty (not a valid token)"),
              std::string::npos);
  }
  testing::internal::GetCapturedStderr();
}

TEST(Tokens, WriteTokenToFailedStreamThrows) {
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  try {
    WriteToken(os, false, "x");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Write failure in WriteToken.");
  }
}

TEST(Tokens, ExpectTokenAcceptsTheToken) {
  // The newline after <B> serves as its separator just as well as a space would.
  std::istringstream is("  <A> <B>\n5 ");
  ExpectToken(is, false, "<A>");
  ExpectToken(is, false, std::string("<B>"));
  int32_t n = 0;
  ReadBasicType(is, false, &n);
  EXPECT_EQ(n, 5);
}

TEST(Tokens, ExpectTokenWithInvalidExpectedTokenThrows) {
  std::istringstream is("<A> ");
  testing::internal::CaptureStderr();
  // The expected token is itself checked before anything is read, so a wrong argument is reported
  // as such and not as a mismatch in the stream.
  EXPECT_THROW(ExpectToken(is, false, "a b"), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

TEST(Tokens, ReadFailuresRaiseTheToolkitError) {
  auto read = [](const char* data) {
    std::istringstream is(data);
    std::string t;
    ReadToken(is, false, &t);
  };
  auto expect = [](const char* data, const char* token) {
    std::istringstream is(data);
    ExpectToken(is, false, token);
  };
  EXPECT_READ_ERROR(read(""),
                    "ReadToken, failed to read token at file position ");
  // The token itself is read, but the input ends where the separator should be.
  EXPECT_READ_ERROR(read("<End>"),
               "ReadToken, expected space after token, saw instead ");
  EXPECT_READ_ERROR(expect("<B> ", "<A>"),
               "Expected token \"<A>\", got instead \"<B>\".");
  EXPECT_READ_ERROR(
      expect("<A>", "<A>"),
      "Failed to read token [started at file position 0], expected <A>");
  EXPECT_READ_ERROR(
      expect("", "<A>"),
      "Failed to read token [started at file position 0], expected <A>");
}

TEST(Peek, ReturnsNextCharacterWithoutConsuming) {
  std::istringstream is("  x");
  // Binary mode reports the space itself. The text-mode call after it skips both spaces for good,
  // so only the 'x' remains unread.
  EXPECT_EQ(Peek(is, true), ' ');
  EXPECT_EQ(Peek(is, false), 'x');
  EXPECT_EQ(is.get(), 'x');
  EXPECT_EQ(Peek(is, false), -1);
}

TEST(PeekToken, ReturnsTheLetterAfterAngleBracket) {
  std::istringstream is(" <Topology> SE ");
  EXPECT_EQ(PeekToken(is, false), 'T');
  std::string t;
  ReadToken(is, false, &t);
  // Getting the whole token back proves that the '<' was returned to the stream.
  EXPECT_EQ(t, "<Topology>");
  // Without a '<' the first letter itself is the answer, as with Peek.
  EXPECT_EQ(PeekToken(is, false), 'S');
  ReadToken(is, false, &t);
  EXPECT_EQ(t, "SE");
  EXPECT_EQ(PeekToken(is, false), -1);
}

TEST(PeekFullToken, LeavesTheStreamWhereItWas) {
  for (bool binary : {true, false}) {
    std::istringstream is("<Nnet> 3 ");
    std::string peeked, read;
    PeekFullToken(is, binary, &peeked);
    // A normal read after the peek must find the same token from its first character.
    ReadToken(is, binary, &read);
    EXPECT_EQ(peeked, "<Nnet>");
    EXPECT_EQ(read, "<Nnet>");
  }
}

TEST(StreamHeader, BinaryHeaderAndPrecision) {
  std::ostringstream b, t;
  b.precision(3);
  InitOutputStream(b, true);
  InitOutputStream(t, false);
  EXPECT_EQ(b.str(), Bytes({0x00, 0x42}));
  // A precision of 3 is raised to 7, while the 10 set further down is kept: the function only sets
  // a lower bound.
  EXPECT_EQ(b.precision(), 7);
  EXPECT_EQ(t.str(), "");
  t.precision(10);
  InitOutputStream(t, false);
  EXPECT_EQ(t.precision(), 10);
}

TEST(StreamHeader, InitInputStreamDetectsTheMode) {
  struct Case {
    std::string data;
    bool ok;
    bool binary;
    int next;  // next character afterwards
  } cases[] = {
      {Bytes({0x00, 0x42, 'x'}), true, true, 'x'},
      {Bytes({0x00, 0x41}), false, false, 0x41},
      {"<A> ", true, false, '<'},
      {"", true, false, -1},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.data);
    // Starts with the opposite of the expected mode, so a function that forgot to set it would be
    // caught.
    bool binary = !c.binary;
    EXPECT_EQ(InitInputStream(is, &binary), c.ok);
    // When the header is invalid the mode is not set, so there is nothing to compare.
    if (c.ok) {
      EXPECT_EQ(binary, c.binary);
    }
    // After a bad header the zero byte is gone and the byte behind it is still unread, which is
    // why 0x41 is expected there.
    EXPECT_EQ(is.peek(), c.next);
  }
}

}  // namespace
}  // namespace kaldi
