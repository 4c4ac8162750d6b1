/*
 * Runs the text helpers of nnet3 against tables of inputs and expected results: configuration
 * lines and files, descriptor tokens, option strings, error excerpts and parameter summaries.
 * Lookups mark entries as used and option parsing edits its string, so a table row gets a fresh
 * object or string. Where it matters, outputs start with a value that no success would leave,
 * which exposes a call that fails to write or writes after a failure. Warnings are checked by
 * capturing stderr around the call, and raised errors through the text that ErrorOf returns.
 */
#include "engine/nnet3/nnet-parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;
using matrix_test::FromRows;
using matrix_test::Make;

// A vector of pairs and not a map, so a case must list its entries in ascending key order itself;
// they are joined into one string and compared with UnusedValues().
typedef std::vector<std::pair<std::string, std::string>> Entries;

TEST(ConfigLineTest, ParseLineCases) {
  struct Case {
    std::string line;
    bool ok;
    Entries entries;         // in key order
    std::string whole_line;  // stored line
    std::string warning;     // "" when none may be written
  };
  // An unquoted value may hold spaces: in "b=two words c=3" it runs up to the last blank before
  // "c=". In "a=b=c d=e" no blank lies between the first two "=", so the whole rest becomes the
  // value of a. A blank line fails for lack of entries, not through a parse error, and therefore
  // still stores its text.
  const Case cases[] = {
      {"a=1 b=2", true, {{"a", "1"}, {"b", "2"}}, "a=1 b=2", ""},
      {"  a=1\t b=two words c=3 ", true,
       {{"a", "1"}, {"b", "two words"}, {"c", "3"}},
       "  a=1\t b=two words c=3 ", ""},
      {"a='x y' b=\"p=q\"", true, {{"a", "x y"}, {"b", "p=q"}},
       "a='x y' b=\"p=q\"", ""},
      {"a=\"it's\"b=2", true, {{"a", "it's"}, {"b", "2"}}, "a=\"it's\"b=2",
       ""},
      {"a=''", true, {{"a", ""}}, "a=''", ""},
      {"a=", true, {{"a", ""}}, "a=", ""},
      {"a=b=c d=e", true, {{"a", "b=c d=e"}}, "a=b=c d=e", ""},
      {"a= b", true, {{"a", " b"}}, "a= b", ""},
      {"a=1 a=2", true, {{"a", "1"}}, "a=1 a=2", ""},
      {"x.y-z_1=5", true, {{"x.y-z_1", "5"}}, "x.y-z_1=5", ""},
      {"a='x", false, {}, "",
       "No matching quote for ' in config line 'a='x'"},
      // Entries before the error stay in the map.
      {"b=1 a=\"x", false, {{"b", "1"}}, "",
       "No matching quote for \" in config line 'b=1 a=\"x'"},
      {"=1", false, {}, "", ""},
      {"a", false, {}, "", ""},
      {"a =1", false, {}, "", ""},
      {"1a=2", false, {}, "", ""},
      {"component-node name=x", false, {}, "", ""},
      {"", false, {}, "", ""},
      {" \t ", false, {}, " \t ", ""},
  };
  for (const Case& c : cases) {
    ConfigLine line;
    testing::internal::CaptureStderr();
    const bool ok = line.ParseLine(c.line);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(line.WholeLine(), c.whole_line) << c.line;
    // Of the failing cases just the two with an unclosed quote expect a warning; a bad key such as
    // "=1" or "1a=2" must fail silently.
    if (c.warning.empty()) {
      EXPECT_EQ(err, "") << c.line;
    } else {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
    // Before any lookup every entry is unused.
    std::string expected_unused;
    for (const auto& e : c.entries) {
      expected_unused += (expected_unused.empty() ? "" : " ") + e.first + "=" +
                         e.second;
    }
    EXPECT_EQ(line.UnusedValues(), expected_unused) << c.line;
    for (const auto& e : c.entries) {
      // The old content shows that an empty value is really written: for "a=''" the string must
      // become "".
      std::string value = "stale";
      EXPECT_TRUE(line.GetValue(e.first, &value)) << c.line;
      EXPECT_EQ(value, e.second) << c.line;
    }
    EXPECT_FALSE(line.HasUnusedValues()) << c.line;
  }
}

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. A line that fails
// to parse is thus recorded as a failure and still returned.
ConfigLine Parsed(const std::string& text) {
  ConfigLine line;
  EXPECT_TRUE(line.ParseLine(text)) << text;
  return line;
}

TEST(ConfigLineTest, Int32Lookups) {
  struct Case {
    std::string value;
    bool ok;
    int32_t result;
  };
  // Quotes let a value carry white space into the conversion. The numbers probe the 32-bit limits:
  // 2147483647 is the largest that fits, and -2147483649 is one below the smallest.
  const Case cases[] = {
      {"'12 '", true, 12},       {"-7", true, -7},
      {"' +5'", true, 5},        {"2147483647", true, 2147483647},
      {"12x", false, 0},         {"3000000000", false, 0},
      {"-2147483649", false, 0}, {"''", false, 0},
      {"1.5", false, 0},         {"'12\t\n'", true, 12},
  };
  for (const Case& c : cases) {
    ConfigLine line = Parsed("k=" + c.value);
    int32_t out = 99;
    EXPECT_EQ(line.GetValue("k", &out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.result : 99) << c.value;
    EXPECT_EQ(line.HasUnusedValues(), !c.ok) << c.value;
  }
  // The failed conversion leaves k unused, the good one takes j off the list, and asking for an
  // absent key adds nothing to it.
  ConfigLine line = Parsed("k=3000000000 j=1");
  int32_t out = 0;
  EXPECT_FALSE(line.GetValue("k", &out));
  EXPECT_TRUE(line.GetValue("j", &out));
  EXPECT_FALSE(line.GetValue("absent", &out));
  EXPECT_EQ(line.UnusedValues(), "k=3000000000");
}

TEST(ConfigLineTest, BoolLookupsReadTheFirstCharacterOnly) {
  struct Case {
    std::string value;
    bool ok;
    bool result;
  };
  const Case cases[] = {
      {"true", true, true},  {"TRUE", true, true},  {"t", true, true},
      {"tx", true, true},    {"F", true, false},    {"false", true, false},
      {"f0", true, false},   {"yes", false, false}, {"''", false, false},
      {"1", false, false},
  };
  for (const Case& c : cases) {
    ConfigLine line = Parsed("b=" + c.value);
    // Starts as the opposite of the expected result, so a success that writes nothing is caught.
    // In the failing cases it starts as true and must stay so.
    bool out = !c.result;
    const bool before = out;
    EXPECT_EQ(line.GetValue("b", &out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.result : before) << c.value;
    // UnusedValues() gives the stored text without its quotes, so the value '' is expected back as
    // "b=".
    const std::string stored = c.value == "''" ? "" : c.value;
    EXPECT_EQ(line.UnusedValues(), c.ok ? "" : "b=" + stored)
        << c.value;
  }
}

TEST(ConfigLineTest, FloatVectorAndStringLookups) {
  ConfigLine line = Parsed("f=0.25 big=1e400 bad=x v=1:2,3 e='' w=1,a");
  float f = 7;
  EXPECT_TRUE(line.GetValue("f", &f));
  EXPECT_EQ(f, 0.25f);
  // 1e400 is beyond the range of a float and must be refused like the non-number x; f keeps the
  // 0.25 of the earlier lookup after both.
  EXPECT_FALSE(line.GetValue("big", &f));
  EXPECT_FALSE(line.GetValue("bad", &f));
  EXPECT_EQ(f, 0.25f);
  std::vector<int32_t> v = {9};
  EXPECT_TRUE(line.GetValue("v", &v));
  EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3}));
  v = {9};
  EXPECT_TRUE(line.GetValue("e", &v));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(line.GetValue("w", &v));
  // The order is that of the keys and not of the line, where big stands before bad.
  EXPECT_EQ(line.UnusedValues(), "bad=x big=1e400 w=1,a");
  std::string s = "stale";
  EXPECT_FALSE(line.GetValue("absent", &s));
  // Looking up an absent key as a string empties the output, whereas the failed float lookups
  // above left theirs alone.
  EXPECT_EQ(s, "");
}

TEST(ReadConfigFileTest, DropsCommentsAndBlankLinesAndTrims) {
  std::istringstream is("  # c\n\nx=1  # note\n y=2");
  // The element already present must survive, since ReadConfigFile appends.
  std::vector<std::string> lines = {"kept"};
  ReadConfigFile(is, &lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "x=1", "y=2"}));

  // The first "#" cuts the line even inside quotes, so "a='x#y'" is left with an open quote. The
  // cut also takes the "\r" at the end with it.
  std::istringstream quoted("a='x#y'\r\n\t \n");
  lines.clear();
  ReadConfigFile(quoted, &lines);
  EXPECT_EQ(lines, std::vector<std::string>{"a='x"});
}

TEST(DescriptorTokenizeTest, TokensAndNames) {
  struct Case {
    std::string input;
    bool ok;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"Sum(a, b.c)", true, {"Sum", "(", "a", ",", "b.c", ")"}},
      {"Append(Offset(tdnn1, -1), tdnn2)",
       true,
       {"Append", "(", "Offset", "(", "tdnn1", ",", "-1", ")", ",", "tdnn2",
        ")"}},
      {"  x\t", true, {"x"}},
      {"", true, {}},
      {" \t ", true, {}},
      {"Offset(a,+3 )", true, {"Offset", "(", "a", ",", "+3", ")"}},
      {"a+b", false, {}},
      {"Sum(a, 1x)", false, {"Sum", "(", "a", ","}},
      {"f(3000000000)", false, {"f", "("}},
  };
  for (const Case& c : cases) {
    // Unlike ReadConfigFile, the tokeniser replaces the content of its output: the stale token
    // must be gone even for an empty input or a first word that is bad.
    std::vector<std::string> tokens = {"stale"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(DescriptorTokenize(c.input, &tokens), c.ok) << c.input;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokens, c.tokens) << c.input;
    EXPECT_EQ(err.empty(), c.ok) << c.input;
  }
}

TEST(DescriptorTokenizeTest, WarningShowsTheStartOfTheBadWord) {
  testing::internal::CaptureStderr();
  std::vector<std::string> tokens;
  EXPECT_FALSE(DescriptorTokenize("a+b", &tokens));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Could not parse line a+b\n"),
            std::string::npos);
  // With 2 + 28 = 30 characters the word exceeds the limit of 20, so its first 20 and "..." are
  // expected. The excerpt starts at the bad word and not at "Sum(", and the newline in the
  // expected text shows that nothing follows it.
  const std::string bad = "x+" + std::string(28, 'y');  // 30 characters
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DescriptorTokenize("Sum(" + bad, &tokens));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Could not parse line " + bad.substr(0, 20) + "...\n"),
            std::string::npos);
}

TEST(IsValidNameTest, Cases) {
  const std::pair<const char*, bool> cases[] = {
      {"tdnn1.affine", true}, {"_x", true},  {"lstm-r", true},
      {"a", true},            {"1x", false}, {"-x", false},
      {"a b", false},         {"", false},   {"a=b", false},
      {".a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidName(c.first), c.second)
      << c.first;
}

TEST(ErrorContextTest, TextAndStream) {
  // Exactly at the limit: 20 characters come back whole, and one more brings the "...".
  const std::string twenty(20, 'a');
  EXPECT_EQ(ErrorContext(std::string()), "end of line");
  EXPECT_EQ(ErrorContext(twenty), twenty);
  EXPECT_EQ(ErrorContext(twenty + "b"), twenty + "...");

  std::istringstream empty("");
  // Reading from the empty stream sets its end and fail flags, so ErrorContext has to cope with a
  // stream that has already failed.
  empty.get();
  EXPECT_EQ(ErrorContext(empty), "end of line");
  std::istringstream short_stream("abc");
  EXPECT_EQ(ErrorContext(short_stream), "abc");
  std::istringstream long_stream(twenty + "bc");
  EXPECT_EQ(ErrorContext(long_stream), twenty + "...");
  // Finding out that the text goes on takes the 21st character, so "b" is consumed as well and "c"
  // comes next.
  EXPECT_EQ(long_stream.get(), 'c');
}

TEST(ExpectOneOrTwoTokensTest, AcceptsBothFormsAndReportsOthers) {
  for (bool binary : {false, true}) {
    std::istringstream both("<Opt> <Main> <Next> ");
    ExpectOneOrTwoTokens(both, binary, "<Opt>", "<Main>");
    // Reading <Next> in both forms shows that the call stopped right after <Main>.
    std::string next;
    ReadToken(both, binary, &next);
    EXPECT_EQ(next, "<Next>");
    std::istringstream main_only("<Main> <Next> ");
    ExpectOneOrTwoTokens(main_only, binary, "<Opt>", "<Main>");
    ReadToken(main_only, binary, &next);
    EXPECT_EQ(next, "<Next>");
  }
  std::istringstream other("<Other> ");
  EXPECT_NE(ErrorOf([&other] {
              ExpectOneOrTwoTokens(other, false, "<Opt>", "<Main>");
            }).find("Expecting token <Opt> or <Main> but got <Other>"),
            std::string::npos);
}

// The name must match as a whole: "dimension=5" is no piece for "dim", and that string keeps its
// tabs and double spaces. After a match the rest is joined anew, so "x=1  dim=5\ty=2" becomes "x=1
// y=2", and a second "dim=6" stays in the string.
TEST(ParseFromStringTest, TakesTheFirstPieceOfTheName) {
  struct Case {
    std::string options;
    bool found;
    std::string rest;
  };
  // Whether "dim" is found and what is left, for each type.
  const Case cases[] = {
      {"x=1  dim=5\ty=2", true, "x=1 y=2"},
      {"dim=5 dim=6", true, "dim=6"},
      {"  x=1\t\tdimension=5 ", false, "  x=1\t\tdimension=5 "},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string s = c.options;
    int32_t i = 0;
    EXPECT_EQ(ParseFromString("dim", &s, &i), c.found) << c.options;
    EXPECT_EQ(s, c.rest) << c.options;
    if (c.found) {
      EXPECT_EQ(i, 5);
    }
  }

  // The calls below share this string, and each takes its piece out, so nothing is left at the
  // end. An empty value is accepted for a string and for a vector.
  std::string s = "a=T b=0.5 c= d=1:2,3 e=";
  bool b = false;
  float f = 0;
  std::string str = "stale";
  std::vector<int32_t> v;
  EXPECT_TRUE(ParseFromString("a", &s, &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ParseFromString("b", &s, &f));
  EXPECT_EQ(f, 0.5f);
  EXPECT_TRUE(ParseFromString("c", &s, &str));
  EXPECT_EQ(str, "");
  EXPECT_TRUE(ParseFromString("d", &s, &v));
  EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(ParseFromString("e", &s, &v));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(s, "");
}

// An empty value is an error for int, bool and float. A vector may be empty as a whole but may not
// hold an empty element, as in "1,,2" or "1,".
TEST(ParseFromStringTest, BadValuesRaiseBadOption) {
  const std::pair<std::string, std::string> cases[] = {
      {"int", "dim=5x"},   {"int", "dim=3000000000"}, {"int", "dim="},
      {"bool", "dim=yes"}, {"bool", "dim="},          {"float", "dim=x"},
      {"float", "dim="},   {"vector", "dim=1,,2"},    {"vector", "dim=1,"},
      {"vector", "dim=a"},
  };
  for (const auto& c : cases) {
    // The good piece in front makes sure the message names the offending piece and not simply the
    // start of the string.
    std::string s = "x=1 " + c.second;
    const std::string error = ErrorOf([&c, &s] {
      int32_t i;
      bool b;
      float f;
      std::vector<int32_t> v;
      if (c.first == "int") ParseFromString("dim", &s, &i);
      if (c.first == "bool") ParseFromString("dim", &s, &b);
      if (c.first == "float") ParseFromString("dim", &s, &f);
      if (c.first == "vector") ParseFromString("dim", &s, &v);
    });
    EXPECT_NE(error.find("Bad option " + c.second), std::string::npos)
        << c.first << " " << c.second << ": " << error;
  }
}

TEST(SummarizeVectorTest, ShortAndPercentileForms) {
  // The number of decimals depends on the size of the value: 0.5 is shown as 0.50, 0.001 as 0.001
  // and -42.4 as -42.
  EXPECT_EQ(SummarizeVector(Make<float>({1, 0.5f, 0.001f})),
            "[ 1.0 0.50 0.001 ]");
  EXPECT_EQ(SummarizeVector(Make<float>({12345.6f})), "[ 12345.6 ]");
  EXPECT_EQ(SummarizeVector(Make<float>({-42.4f, 0.999f, 0.00012f})),
            "[ -42 1.0 0.0001 ]");
  EXPECT_EQ(SummarizeVector(Make<float>({})), "[ ]");
  // Ten elements are the fewest that give percentiles. The expected values match an index of 9 * p
  // / 100, rounded down, into the sorted numbers 1 to 10: p=50 gives index 4 and 5.0, p=99 gives
  // index 8 and 9.0. The deviation is sqrt(8.25), a division by n and not n - 1.
  EXPECT_EQ(SummarizeVector(Make<float>({7, 3, 10, 1, 5, 2, 9, 4, 8, 6})),
            "[percentiles(0,1,2,5 10,20,50,80,90 95,98,99,100)="
            "(1.0,1.0,1.0,1.0 1.0,2.0,5.0,8.0,9.0 9.0,9.0,9.0,10), "
            "mean=5.5, stddev=2.87]");
}

TEST(PrintParameterStatsTest, RmsAndMeanStddevAtPrecisionFour) {
  const Matrix<float> m = FromRows<float>({{1, 2, 3}, {4, 5, 6}});
  const Vector<float> v = Make<float>({3, 4});
  struct Case {
    bool matrix;
    bool include_mean;
    std::string expected;
  };
  // For (3, 4) the mean square is 12.5, whose root is 3.536, and the deviation is sqrt(12.5 - 3.5
  // * 3.5) = 0.5. The matrix is treated as one list of six numbers with mean square 91 / 6.
  const Case cases[] = {
      {false, false, ", w-rms=3.536"},
      {false, true, ", w-{mean,stddev}=3.5,0.5"},
      {true, false, ", w-rms=3.894"},
      {true, true, ", w-{mean,stddev}=3.5,1.708"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    // A precision other than 6 beforehand shows that the helper sets 6 at the end and does not
    // restore the old value.
    os.precision(2);
    os << "x";
    if (c.matrix) {
      PrintParameterStats(os, "w", m, c.include_mean);
    } else {
      PrintParameterStats(os, "w", v, c.include_mean);
    }
    EXPECT_EQ(os.str(), "x" + c.expected);
    EXPECT_EQ(os.precision(), 6);
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
