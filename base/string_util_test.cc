/*
 * Checks the string functions group by group, often with a table: a local Case struct holds input
 * and expected results, and a loop runs each row through the call. Many outputs start with a
 * marker such as "old", "stale" or 77 where the function must overwrite them, or "kept" and "x"
 * where it must append, so a wrong treatment of the output shows. For calls expected to log,
 * stderr is captured around them and the message is compared too. Many rows sit at boundaries:
 * empty text, type limits, encoding lengths and the buffer size of StringPrintf.
 */
#include "base/string_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace zelvar {
namespace {

using Strings = std::vector<std::string>;

// Takes a plain function pointer, so a lambda passed here cannot capture anything. GoogleTest
// allows one stderr capture at a time, so fn must not start its own.
std::string CaptureStderrOf(void (*fn)()) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

TEST(StringUtilTest, PrefixAndSuffixTests) {
  struct Case {
    const char* text;
    const char* affix;
    bool sensitive;
    bool starts;
    bool ends;
  };
  // "ab" against "abc" covers an affix longer than the text, and an empty affix matches at both
  // ends, even of an empty text.
  const Case cases[] = {
      {"HelloWorld", "hello", false, true, false},
      {"HelloWorld", "hello", true, false, false},
      {"HelloWorld", "Hello", true, true, false},
      {"HelloWorld", "WORLD", false, false, true},
      {"HelloWorld", "WORLD", true, false, false},
      {"HelloWorld", "World", true, false, true},
      {"ab", "abc", true, false, false},
      {"ab", "abc", false, false, false},
      {"", "", true, true, true},
      {"abc", "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    EXPECT_EQ(StartsWithASCII(c.text, c.affix, c.sensitive), c.starts);
    EXPECT_EQ(EndsWith(std::string(c.text), std::string(c.affix), c.sensitive),
              c.ends);
  }
  EXPECT_TRUE(EndWith("file.txt", ".txt"));
  EXPECT_FALSE(EndWith("txt", ".txt"));
  EXPECT_TRUE(EndsWith(std::wstring(L"ABC\u4E2D"), std::wstring(L"bc\u4E2D"),
                       false));
  EXPECT_FALSE(EndsWith(std::wstring(L"ABC"), std::wstring(L"bc"), true));
  EXPECT_FALSE(EndsWith(std::wstring(L"c"), std::wstring(L"bc"), false));
}

TEST(StringUtilTest, CaseInsensitivePrefixStopsAtNul) {
  // Both sides end at their NUL byte, so the bytes after it are not compared.
  EXPECT_TRUE(StartsWithASCII(std::string("ab\0x", 4), std::string("AB\0y", 4),
                              false));
  // The case-sensitive form compares all four bytes and so reaches the x and y behind the NUL.
  EXPECT_FALSE(StartsWithASCII(std::string("ab\0x", 4),
                               std::string("AB\0y", 4), true));
}

TEST(StringUtilTest, FirstLetterCase) {
  EXPECT_EQ(CapitalizeFirstLetter("abc"), "Abc");
  EXPECT_EQ(CapitalizeFirstLetter(""), "");
  EXPECT_EQ(LowercaseFirstLetter("ABC"), "aBC");
  // The first byte, 0xC3, is the lead of a two-byte character and no ASCII letter, so nothing
  // changes.
  EXPECT_EQ(LowercaseFirstLetter("\xC3\x89"), "\xC3\x89");
}

TEST(StringUtilTest, StringToLowerUtf8AppendsAndLowersAsciiOnly) {
  std::string out = "x";
  EXPECT_TRUE(StringToLowerUtf8("AbC \xC3\x89\xE4\xB8\xAD", &out));
  EXPECT_EQ(out, "xabc \xC3\x89\xE4\xB8\xAD");
}

TEST(StringUtilTest, StringToLowerUtf8MalformedInput) {
  struct Case {
    std::string text;
    std::string appended;
    const char* message;
  };
  // The appended text stops where the malformed sequence was noticed. In the last row the X is
  // appended as it came, not lowered, because it stands where a continuation byte was due, and the
  // 0xAD after it is not reached.
  const Case cases[] = {
      {"A\x80", "a", "continuation byte as lead byte"},
      {"A\xE4\xB8", "a\xE4\xB8", "truncated utf-8 byte sequence"},
      {"A\xE4X\xAD", "a\xE4X", "missing/invalid continuation byte"},
  };
  for (const Case& c : cases) {
    std::string out;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(StringToLowerUtf8(c.text, &out));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.appended);
    // The log text starts with its severity letter: W here, while SplitUTF8String reports the same
    // kinds of malformed input with E.
    EXPECT_EQ(log[0], 'W');
    EXPECT_NE(log.find(std::string("UTF8StringToLabels: ") + c.message),
              std::string::npos)
        << log;
  }
  // No value check: an over-long form passes unchanged.
  std::string out;
  EXPECT_TRUE(StringToLowerUtf8("\xC0\x80", &out));
  EXPECT_EQ(out, std::string("\xC0\x80"));
}

TEST(StringUtilTest, ReplaceAllAfterOffset) {
  struct Case {
    const char* text;
    std::string::size_type offset;
    const char* find;
    const char* with;
    const char* expected;
  };
  // Replacing "a" with "aa" proves that inserted text is not searched again. Offset 3 in "aaa" is
  // the first one past the last byte, and "a-b-c" from 2 keeps the first dash, at index 1.
  const Case cases[] = {
      {"aaa", 0, "a", "aa", "aaaaaa"},
      {"aaa", 3, "a", "aa", "aaa"},
      {"aaa", std::string::npos, "a", "b", "aaa"},
      {"a-b-c", 2, "-", "+", "a-b+c"},
      {"abab", 0, "ab", "", ""},
      {"abc", 0, "", "x", "abc"},
      {"abc", 0, "", "", "abc"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceAllAfterOffset(&text, c.offset, c.find, c.with);
    EXPECT_EQ(text, c.expected) << c.text << " " << c.offset;
  }
  std::string text = "a-b-c";
  ReplaceFirstSubstringAfterOffset(&text, 0, "-", "+");
  EXPECT_EQ(text, "a+b-c");
  ReplaceFirstSubstringAfterOffset(&text, 5, "-", "+");
  EXPECT_EQ(text, "a+b-c");
}

TEST(StringUtilTest, TrimWhitespaceASCII) {
  struct Case {
    const char* input;
    TrimPositions positions;
    const char* output;
    TrimPositions result;
  };
  // The result names the ends that lost bytes, not those requested: "a" with TRIM_ALL gives
  // TRIM_NONE. For an all-blank text it is the request itself, as in the TRIM_TRAILING row.
  const Case cases[] = {
      {" a ", TRIM_ALL, "a", TRIM_ALL},
      {" a ", TRIM_LEADING, "a ", TRIM_LEADING},
      {" a ", TRIM_TRAILING, " a", TRIM_TRAILING},
      {" a ", TRIM_NONE, " a ", TRIM_NONE},
      {"   ", TRIM_TRAILING, "", TRIM_TRAILING},
      {"   ", TRIM_NONE, "   ", TRIM_NONE},
      {"", TRIM_ALL, "", TRIM_NONE},
      {"a", TRIM_ALL, "a", TRIM_NONE},
      {"\t\n\v\f\r a b\r\n", TRIM_ALL, "a b", TRIM_ALL},
      {"a ", TRIM_ALL, "a", TRIM_TRAILING},
  };
  for (const Case& c : cases) {
    std::string output = "old";
    EXPECT_EQ(TrimWhitespaceASCII(c.input, c.positions, &output), c.result)
        << "'" << c.input << "'";
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(TrimWhitespace(c.input, c.positions, &output), c.result);
  }
}

TEST(StringUtilTest, TrimString) {
  struct Case {
    const char* input;
    const char* output;
    bool removed;
  };
  // The trim characters are a set, not a word: "xyaxby" loses x and y in front and y at the end,
  // while the x between a and b stays.
  const Case cases[] = {
      {"xxaxx", "a", true}, {"a", "a", false}, {"xx", "", true},
      {"", "", false},      {"xyaxby", "axb", true},
  };
  for (const Case& c : cases) {
    std::string output = "old";
    EXPECT_EQ(TrimString(c.input, "xy", &output), c.removed) << c.input;
    EXPECT_EQ(output, c.output);
  }
}

TEST(StringUtilTest, NumbersToText) {
  EXPECT_EQ(IntToString(INT32_MIN), "-2147483648");
  EXPECT_EQ(UintToString(UINT32_MAX), "4294967295");
  EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Uint64ToString(UINT64_MAX), "18446744073709551615");
}

TEST(StringUtilTest, LenientParsers) {
  struct Case {
    const char* text;
    int32_t as_int;
    int64_t as_int64;
    uint64_t as_uint64;
  };
  // Twenty nines exceed 64 bits. strtoll stops at INT64_MAX, whose low 32 bits are all ones, hence
  // -1; the negative text stops at INT64_MIN, whose low 32 bits are zero, hence 0. The unsigned
  // parser gives UINT64_MAX for both, since an overflow is not negated.
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"  -7xyz", -7, -7, static_cast<uint64_t>(-7)},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      // The low 32 bits of the 64-bit value.
      {"4294967297", 1, 4294967297LL, 4294967297ULL},
      {"99999999999999999999", -1, INT64_MAX, UINT64_MAX},
      {"-99999999999999999999", 0, INT64_MIN, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToInt(std::string(c.text)), c.as_int) << c.text;
    EXPECT_EQ(StringToInt64(std::string(c.text)), c.as_int64) << c.text;
    EXPECT_EQ(StringToUint64(std::string(c.text)), c.as_uint64) << c.text;
  }
  EXPECT_EQ(StringToDouble(" 2.5e1abc"), 25.0);
  EXPECT_EQ(StringToDouble("0x10"), 16.0);
  EXPECT_EQ(StringToDouble("none"), 0.0);
  EXPECT_TRUE(std::isinf(StringToDouble("inf")));
  EXPECT_EQ(StringToFloat("0.1"), 0.1f);
}

TEST(StringUtilTest, StrictIntParsers) {
  struct Case {
    const char* text;
    bool ok32;
    int32_t value32;
    bool ok64;
    int64_t value64;
  };
  // A false result still stores a value: " 5" is refused for its space but gives 5, and 2147483648
  // gives INT32_MAX in 32 bits while the 64-bit parser accepts it.
  const Case cases[] = {
      {"5", true, 5, true, 5},
      {"-5", true, -5, true, -5},
      {" 5", false, 5, false, 5},
      {"5 ", false, 5, false, 5},
      {"", false, 0, false, 0},
      {"abc", false, 0, false, 0},
      {"2147483648", false, INT32_MAX, true, 2147483648LL},
      {"-2147483649", false, INT32_MIN, true, -2147483649LL},
      {"9223372036854775808", false, INT32_MAX, false, INT64_MAX},
  };
  for (const Case& c : cases) {
    int32_t v32 = 77;
    int64_t v64 = 77;
    EXPECT_EQ(StringToInt(std::string(c.text), &v32), c.ok32) << c.text;
    EXPECT_EQ(v32, c.value32) << c.text;
    EXPECT_EQ(StringToInt64(std::string(c.text), &v64), c.ok64) << c.text;
    EXPECT_EQ(v64, c.value64) << c.text;
  }
}

TEST(StringUtilTest, StrictUint64Parser) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // "-1" is refused although the stored value has wrapped to UINT64_MAX, and "-0" although zero is
  // in range: the sign itself decides.
  const Case cases[] = {
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, UINT64_MAX},
      {"abc", false, 0},
      {"", false, 0},
      {" 1", false, 1},
      {"1x", false, 1},
      {"-1", false, UINT64_MAX},
      {"-0", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 77;
    EXPECT_EQ(StringToUint64(std::string(c.text), &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(StringUtilTest, StringPrintfBothPasses) {
  EXPECT_EQ(StringPrintf("%d-%s", 7, "x"), "7-x");
  // The stack buffer holds 512 bytes including the closing NUL, so 511 is the longest text done in
  // one pass and 512 the shortest that needs the second.
  for (size_t length : {0, 1, 511, 512, 513, 5000}) {
    const std::string text(length, 'q');
    EXPECT_EQ(StringPrintf("%s", text.c_str()), text) << length;
  }
  // The result has 603 characters, so both arguments are read again in the second pass, which
  // relies on the copied argument list.
  EXPECT_EQ(StringPrintf("%s|%d", std::string(600, 'a').c_str(), 12),
            std::string(600, 'a') + "|12");
}

TEST(StringUtilTest, HexAndJoin) {
  const unsigned char bytes[] = {0x0F, 0xA0};
  EXPECT_EQ(HexEncode(bytes, 2), "0FA0");
  EXPECT_EQ(HexEncode(bytes, 0), "");
  EXPECT_EQ(string2hex(std::string("\x00\xff", 2)), "00FF");
  EXPECT_EQ(JoinVector({"a", "b"}, '-'), "a-b");
  EXPECT_EQ(JoinVector({}, '-'), "");
  EXPECT_EQ(JoinVectorToString({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(JoinVectorToString({}, ", "), "");
}

TEST(StringUtilTest, SplitWithDelimiterSet) {
  struct Case {
    const char* text;
    const char* delimiters;
    bool omit_empty;
    Strings fields;
  };
  // An empty text is one empty field, or none with omit_empty. "a,,b," has three delimiters and so
  // gives four fields when empty ones are kept.
  const Case cases[] = {
      {"a b  c", " ", false, {"a", "b", "", "c"}},
      {"a b  c", " ", true, {"a", "b", "c"}},
      {"a,,b,", ",", false, {"a", "", "b", ""}},
      {"a,,b,", ",", true, {"a", "b"}},
      {",a", ",", false, {"", "a"}},
      {"", ",", false, {""}},
      {"", ",", true, {}},
      {"a;b,c", ",;", false, {"a", "b", "c"}},
      {"abc", ",", false, {"abc"}},
  };
  for (const Case& c : cases) {
    Strings out = {"stale"};
    SplitStringToVector(c.text, c.delimiters, c.omit_empty, &out);
    EXPECT_EQ(out, c.fields) << "'" << c.text << "' " << c.omit_empty;

    std::vector<StringPiece> views = {StringPiece("stale")};
    // The views point into this string, so it has to be a named one that lives until they are
    // copied below.
    const std::string text = c.text;
    SplitStringToVector(text, c.delimiters, c.omit_empty, &views);
    Strings copies;
    for (const StringPiece& view : views) copies.push_back(view.as_string());
    EXPECT_EQ(copies, c.fields) << "'" << c.text << "' " << c.omit_empty;
  }
}

TEST(StringUtilTest, SplitWithOneDelimiterOmitsEmptyFields) {
  const std::pair<const char*, Strings> cases[] = {
      {",a,", {"a"}},
      {"a,,b", {"a", "b"}},
      {"", {}},
      {",,,", {}},
      {"ab", {"ab"}},
  };
  // Three calls must agree: the single-byte split, and SplitString into strings and into views,
  // which go through the delimiter-set form.
  for (const auto& c : cases) {
    Strings out = {"stale"};
    SplitStringToVector(c.first, ',', &out);
    EXPECT_EQ(out, c.second) << c.first;
    out = {"stale"};
    SplitString(c.first, ',', &out);
    EXPECT_EQ(out, c.second) << c.first;
    const std::string text = c.first;
    std::vector<StringPiece> views;
    SplitString(text, ',', &views);
    ASSERT_EQ(views.size(), c.second.size()) << c.first;
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].as_string(), c.second[i]);
    }
  }
}

TEST(StringUtilTest, ViewsPointIntoTheText) {
  const std::string text = "x,y";
  std::vector<StringPiece> views;
  SplitStringToVector(text, ",", false, &views);
  ASSERT_EQ(views.size(), 2u);
  // Equal addresses prove that the fields are not copies: y is at index 2, and the last view ends
  // where the text ends.
  EXPECT_EQ(views[0].data(), text.data());
  EXPECT_EQ(views[0].size(), 1u);
  EXPECT_EQ(views[1].data(), text.data() + 2);
  EXPECT_EQ(views[1].data() + views[1].size(), text.data() + text.size());
}

TEST(StringUtilTest, SplitNullOutputFailsTheCheck) {
  // The cast picks the overload, as a bare nullptr fits the string form and the view form alike.
  EXPECT_EXIT(SplitStringToVector("a", ",", false,
                                  static_cast<Strings*>(nullptr)),
              ::testing::ExitedWithCode(1), "Check failed at ");
}

TEST(StringUtilTest, SplitUTF8StringAppendsCharacters) {
  Strings out = {"kept"};
  EXPECT_TRUE(SplitUTF8String("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", &out));
  EXPECT_EQ(out, Strings({"kept", "a", "\xC3\xA9", "\xE4\xB8\xAD",
                          "\xF0\x9F\x98\x80"}));
  out.clear();
  EXPECT_TRUE(SplitUTF8String("", &out));
  EXPECT_TRUE(out.empty());
}

TEST(StringUtilTest, SplitUTF8StringRefusesMalformedAndInvalidInput) {
  struct Case {
    std::string text;
    Strings kept;
    const char* message;
  };
  // The characters before the refused one stay in the output, but none of its own bytes do, unlike
  // in StringToLowerUtf8. 0xE0 0x80 0xAF would decode to 0x2F, and 0xF4 0x90 0x80 0x80 to
  // 0x110000. Five- and six-byte forms are refused at the lead, so only that byte is logged.
  const Case cases[] = {
      {"a\x80", {"a"}, "continuation byte as lead byte"},
      {"a\xE4\xB8", {"a"}, "truncated utf-8 byte sequence"},
      {"a\xE4X\xAD", {"a"}, "missing/invalid continuation byte"},
      // Over-long forms: never a NUL or a slash in disguise.
      {std::string("a\xC0\x80", 3), {"a"}, "Invalid character found: 0xC0 0x80"},
      {"a\xE0\x80\xAF", {"a"}, "Invalid character found: 0xE0 0x80 0xAF"},
      {"a\xF0\x80\x80\x80", {"a"}, "Invalid character found: 0xF0"},
      // A UTF-16 surrogate and a value above U+10FFFF.
      {"a\xED\xA0\x80", {"a"}, "Invalid character found: 0xED 0xA0 0x80"},
      {"a\xF4\x90\x80\x80", {"a"}, "Invalid character found: 0xF4 0x90"},
      // Five- and six-byte forms.
      {"a\xF8\x88\x80\x80\x80", {"a"}, "Invalid character found: 0xF8"},
      {"a\xFC\x84\x80\x80\x80\x80", {"a"}, "Invalid character found: 0xFC"},
  };
  for (const Case& c : cases) {
    Strings out;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SplitUTF8String(c.text, &out)) << string2hex(c.text);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.kept);
    EXPECT_EQ(log[0], 'E') << log;
    EXPECT_NE(log.find(std::string("UTF8StringToLabels: ") + c.message),
              std::string::npos)
        << log;
  }
  // The largest valid values pass.
  Strings out;
  // U+10FFFF is the top of the range and U+E000 the first value after the surrogates.
  EXPECT_TRUE(SplitUTF8String("\xF4\x8F\xBF\xBF\xEE\x80\x80", &out));
  EXPECT_EQ(out, Strings({"\xF4\x8F\xBF\xBF", "\xEE\x80\x80"}));
}

TEST(StringUtilTest, UTF8CodeToUTF8String) {
  // Several rows sit on both sides of a change of length: 0x7F and 0x80, 0x7FF and 0x800, 0x1FFFFF
  // and 0x200000. 0xD800 and values above 0x10FFFF are encoded here although SplitUTF8String
  // refuses them. INT32_MAX shifted by 30 leaves 1, hence the lead 0xFD.
  const std::pair<int32_t, std::string> cases[] = {
      {0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xD800, "\xED\xA0\x80"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {INT32_MAX, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8CodeToUTF8String(c.first), c.second) << c.first;
  }
  const std::string log = CaptureStderrOf([] {
    EXPECT_EQ(UTF8CodeToUTF8String(-1), "");
  });
  EXPECT_NE(log.find("LabelsToUTF8String: Invalid character found: -1"),
            std::string::npos);
}

}  // namespace
}  // namespace zelvar
