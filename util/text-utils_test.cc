/*
 * Checks the text helpers, mostly with tables of cases whose loops print the failing input. Many
 * outputs start with a stale value, such as -7 or "old", so that a case also shows whether the
 * call replaced it or left it alone. The split tests cover empty fields, empty text and what
 * remains in the output after a failure.
 */
#include "util/text-utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kaldi {
namespace {

using Strings = std::vector<std::string>;

// The "\r\na\tb\v\f" case holds every white space character except the space: the four at the ends
// go, the tab inside stays.
TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t  \t", ""},          {"", ""},   {"  a b  ", "a b"},
      {"\r\na\tb\v\f", "a\tb"}, {"x", "x"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    Trim(&s);
    EXPECT_EQ(s, c.out) << "[" << c.in << "]";
  }
}

// "\x80\xfe" is not valid UTF-8 and still passes, because IsToken looks at single byte values and
// does not decode.
TEST(IsToken, AcceptsPrintableNonSpaceAndUtf8) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},     {"a b", false},     {"a\tb", false},
      {"a\r", false},  {"\x7f", false},    {"a\xff", false},
      {"\x01", false}, {"key_1", true},    {"\xe4\xbd\xa0\xe5\xa5\xbd", true},
      {"<Dim>", true}, {"\x80\xfe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsToken(c.text), c.ok) << c.text;
}

// Spaces inside the line pass but a tab inside does not, since it is unprintable. The UTF-8 bytes
// in "caf\xc3\xa9" fail here although IsToken would accept them.
TEST(IsLine, RefusesNewlinesEdgeSpaceAndNonAscii) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},    {"a  b c", true},       {" a", false},
      {"a ", false}, {"a\tb", false},        {"a\nb", false},
      {"\n", false}, {"caf\xc3\xa9", false}, {"x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLine(c.text), c.ok) << c.text;
}

TEST(SplitStringOnFirstSpace, FirstFieldAndTrimmedRest) {
  struct Case {
    std::string line, first, rest;
  } cases[] = {
      {"  key\ta  b ", "key", "a  b"},
      {"key", "key", ""},
      {" key \t ", "key", ""},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The old text shows that both outputs are overwritten even when the line is blank.
    std::string first = "old", rest = "old";
    SplitStringOnFirstSpace(c.line, &first, &rest);
    EXPECT_EQ(first, c.first) << "[" << c.line << "]";
    EXPECT_EQ(rest, c.rest) << "[" << c.line << "]";
  }
}

// strtod also reads hexadecimal: 0x1.8p3 is 1.5 times 8, or 12. The "1\0" case passes its length
// explicitly; built from the literal alone, the string would end before the NUL and convert.
TEST(ConvertStringToReal, AcceptsWholeNumbersOnly) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  } cases[] = {
      {" 1.5 ", true, 1.5},
      {"1e3", true, 1000},
      {"-inf", true, -std::numeric_limits<double>::infinity()},
      {"inf", true, std::numeric_limits<double>::infinity()},
      {"0x10", true, 16},
      {"0x1.8p3", true, 12},
      {"", false, 0},
      {" ", false, 0},
      {"1.5x", false, 0},
      {"1,5", false, 0},
      {"1e400", false, 0},
      {std::string("1\0", 2), false, 0},
  };
  for (const Case& c : cases) {
    double d = -7;
    EXPECT_EQ(ConvertStringToReal(c.text, &d), c.ok) << "[" << c.text << "]";
    // A failed conversion must leave the -7 in place.
    EXPECT_EQ(d, c.ok ? c.value : -7) << "[" << c.text << "]";
  }
}

// NaN is unequal to itself, so it cannot be a row in the tables, which compare with EXPECT_EQ.
TEST(ConvertStringToReal, ReadsNaN) {
  double d = 0;
  EXPECT_TRUE(ConvertStringToReal("nan", &d));
  EXPECT_TRUE(std::isnan(d));
  float f = 0;
  EXPECT_TRUE(ConvertStringToReal("NaN", &f));
  EXPECT_TRUE(std::isnan(f));
}

// The float form rounds the double to the nearest float; a finite value
// that would round to an infinity is out of range and fails, while an
// infinity spelled out keeps its meaning.
TEST(ConvertStringToReal, FloatFailsBeyondFloatRange) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    bool ok;
    float value;
  } cases[] = {
      {"0.1", true, 0.1f},
      {"3.4028235e38", true, std::numeric_limits<float>::max()},
      {"-3.4028235e38", true, -std::numeric_limits<float>::max()},
      {"inf", true, kInf},
      {"-inf", true, -kInf},
      {"1e-50", true, 0.0f},
      {"3.4028236e38", false, 0},
      {"1e39", false, 0},
      {"-1e39", false, 0},
      {"1e300", false, 0},
  };
  // The limit is near 3.40282357e38, halfway from the largest float to the next power of two:
  // 3.4028235e38 rounds down to the maximum, 3.4028236e38 would round to infinity. Rounding down
  // to zero, as for 1e-50, is no failure.
  for (const Case& c : cases) {
    float f = -7;
    EXPECT_EQ(ConvertStringToReal(c.text, &f), c.ok) << c.text;
    EXPECT_EQ(f, c.ok ? c.value : -7.0f) << c.text;
  }
}

// The delimiters form a set, so "a \t b" contains three of them and has two empty fields in the
// middle. An empty set leaves the text whole.
TEST(SplitStringToVector, FieldsBetweenDelimiters) {
  struct Case {
    std::string text;
    const char* delim;
    bool omit_empty;
    Strings expected;
  } cases[] = {
      {"a,,b", ",", false, {"a", "", "b"}},
      {"a,,b", ",", true, {"a", "b"}},
      {",a,", ",", true, {"a"}},
      {",a,", ",", false, {"", "a", ""}},
      {"", ",", false, {""}},
      {"", ",", true, {}},
      {"a \t b", " \t", false, {"a", "", "", "b"}},
      {"a,b", "", false, {"a,b"}},
  };
  for (const Case& c : cases) {
    Strings out = {"stale"};
    SplitStringToVector(c.text, c.delim, c.omit_empty, &out);
    EXPECT_EQ(out, c.expected) << "[" << c.text << "] omit=" << c.omit_empty;
  }
}

// strtoll skips white space before a number but not after it, so "1: 2" converts and "1 :2" fails.
// 2147483648 fits long long and is refused by the range check for int32_t.
TEST(SplitStringToIntegers, ConvertsOrFailsWithEmptyOutput) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<int32_t> expected;
  } cases[] = {
      {"1:2:3", true, {1, 2, 3}},
      {"1: 2", true, {1, 2}},
      {"-5:+6", true, {-5, 6}},
      {"1 :2", false, {}},
      {"2147483648", false, {}},
      {"-2147483648", true, {-2147483648}},
      {"", true, {}},
      {"1::2", false, {}},
      {"x", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out = {9};
    EXPECT_EQ(SplitStringToIntegers(c.text, ":", false, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// The size is 3 despite the failure at the second field, because the vector is resized before the
// first conversion.
TEST(SplitStringToFloats, StopsAtTheFirstBadField) {
  std::vector<float> out;
  EXPECT_FALSE(SplitStringToFloats("1,x,3", ",", false, &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 1.0f);
  std::vector<double> d = {4};
  // Two spaces before inf make an empty field, which would fail to convert if omit_empty did not
  // drop it.
  EXPECT_TRUE(SplitStringToFloats("0.5 -2  inf", " ", true, &d));
  EXPECT_EQ(d, (std::vector<double>{0.5, -2,
                                    std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(SplitStringToFloats("", " ", true, &d));
  EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace kaldi
