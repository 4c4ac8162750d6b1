/*
 * Checks the rune functions against fixed byte strings and code points, comparing returned values,
 * byte counts and, for some bad input, the number of lines logged. LoggedLines runs a call with
 * standard error captured, so results leave its lambda through variables captured by reference and
 * are checked afterwards. Several tests reuse one output container across calls on purpose: its
 * old contents show whether a call replaced it, cut it short or left it alone.
 */
#include "util/utf8/rune.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

// Runs fn with standard error captured; returns the number of lines logged.
template <typename Fn>
int LoggedLines(Fn fn) {
  ::testing::internal::CaptureStderr();
  // fn must not start a capture of its own, since gtest allows one stderr capture at a time.
  fn();
  const std::string log = ::testing::internal::GetCapturedStderr();
  int lines = 0;
  for (char c : log) lines += c == '\n';
  return lines;
}

TEST(RuneTest, ChartoruneDecodesShortestFormsOnly) {
  struct Case {
    std::string bytes;
    Rune rune;
    int32_t consumed;
    int errors;
  };
  // For example, E4 B8 AD gives 0x4 << 12 | 0x38 << 6 | 0x2D = 0x4E2D. E0 80 AF would give 0x2F,
  // which fits in one byte, so it counts as over-long and only its first byte is consumed.
  const Case cases[] = {
      {"A", 'A', 1, 0},
      {"\xC3\xA9", 0xE9, 2, 0},
      {"\xE4\xB8\xAD", 0x4E2D, 3, 0},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, 0},
      {"\xED\xA0\x80", 0xD800, 3, 0},          // surrogates decode as they are
      {"\xF4\x90\x80\x80", 0x110000, 4, 0},    // above U+10FFFF too
      {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4, 0},
      {"\xEF\xBF\xBD", kRuneError, 3, 0},      // U+FFFD itself
      {"\xC0\x80", kRuneError, 1, 1},          // over-long NUL
      {"\xE0\x80\xAF", kRuneError, 1, 1},
      {"\xF0\x80\x80\xAF", kRuneError, 1, 1},
      {"\x80", kRuneError, 1, 1},
      {"\xC3", kRuneError, 1, 1},              // the NUL ends the sequence
      {"\xE4\xB8", kRuneError, 1, 1},
      {"\xE4X\xAD", kRuneError, 1, 1},
      {"\xF8\x88\x80\x80\x80", kRuneError, 1, 1},
  };
  for (const Case& c : cases) {
    // No case expects -7, so a decoder that left the rune unset would fail here.
    Rune rune = -7;
    int32_t consumed = 0;
    EXPECT_EQ(LoggedLines([&] { consumed = chartorune(&rune, c.bytes.c_str()); }),
              c.errors);
    EXPECT_EQ(rune, c.rune) << c.bytes;
    EXPECT_EQ(consumed, c.consumed) << c.bytes;
  }
}

TEST(RuneTest, ErrorLineNamesThePosition) {
  const char text[] = "\x80";
  ::testing::internal::CaptureStderr();
  Rune rune;
  chartorune(&rune, text);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log[0], 'E');
  // The address differs between runs, so the match stops at its 0x prefix.
  EXPECT_NE(log.find("Failed with util::chartorune(): str = 0x"),
            std::string::npos)
      << log;
}

TEST(RuneTest, RunetocharAndRunelen) {
  // The values sit on both sides of each change in length: 0x7FF is the last two-byte rune (DF BF)
  // and 0x800 the first three-byte one. Rune 0 needs the counted constructor, because a literal
  // would end at its NUL and give an empty string.
  const std::pair<Rune, std::string> cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {-1, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    char buffer[4];
    // runetochar writes no terminator, so the string below is built from the returned count.
    const int32_t n = runetochar(buffer, &c.first);
    EXPECT_EQ(std::string(buffer, n), c.second) << c.first;
    EXPECT_EQ(runelen(c.first), n);
    EXPECT_EQ(RuneToWord(c.first), c.second);
  }
}

TEST(RuneTest, Fullrune) {
  struct Case {
    const char* text;
    int32_t n;
    bool full;
  };
  const Case cases[] = {
      {"a", 0, false},       {"a", 1, true},         {"\xC3\xA9", 1, false},
      {"\xC3\xA9", 2, true}, {"\xE4\xB8\xAD", 2, false},
      {"\xE4\xB8\xAD", 3, true},                     {"\xF0\x9F\x98\x80", 3, false},
      {"\xF0\x9F\x98\x80", 4, true},                 {"a", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fullrune(c.text, c.n), c.full) << c.n;
  }
}

TEST(RuneTest, UtflenCountsUndecodableBytesAsCharacters) {
  EXPECT_EQ(utflen(""), 0);
  EXPECT_EQ(utflen("ab\xE4\xB8\xAD"), 3);
  int32_t length = 0;
  // The literal is split because a hex escape would otherwise take the b as another digit. The
  // four characters are a, two bad bytes and b.
  EXPECT_EQ(LoggedLines([&] { length = utflen("a\x80\x80" "b"); }), 2);
  EXPECT_EQ(length, 4);
}

TEST(RuneTest, Utfrune) {
  // Byte offsets: a 0, b 1, the ideograph 2 to 4, c 5, the ideograph again 6 to 8, NUL 9.
  // Searching for rune 0 therefore finds offset 9, which is sizeof(text) - 1.
  const char text[] = "ab\xE4\xB8\xAD" "c\xE4\xB8\xAD";
  EXPECT_EQ(utfrune(text, 'c'), text + 5);
  EXPECT_EQ(utfrune(text, 0x4E2D), text + 2);
  EXPECT_EQ(utfrune(text, 0), text + sizeof(text) - 1);
  // U+4E2E is E4 B8 AE, differing from the text's ideograph only in the last byte, so a match on a
  // prefix would show up here.
  EXPECT_EQ(utfrune(text, 0x4E2E), nullptr);
  EXPECT_EQ(utfrune(text, 'z'), nullptr);
}

TEST(RuneTest, IsCJK) {
  for (Rune r : {0x4E00, 0x9FFF, 0x3400, 0x4DBF, 0xF900, 0xFAFF, 0x20000,
                 0x2A6DF, 0x2F800, 0x2FA1F}) {
    EXPECT_TRUE(IsCJK(r)) << std::hex << r;
  }
  // Mostly the code points just outside the ranges, such as 0x33FF below 0x3400 and 0x4DC0 above
  // 0x4DBF.
  for (Rune r : {0x4DC0, 0xA000, 0xFB00, 0x2A6E0, 0x3000, 0x33FF, 0x2FA20,
                 0x41, -1}) {
    EXPECT_FALSE(IsCJK(r)) << std::hex << r;
  }
}

TEST(RuneTest, UnicodeToUtf8) {
  std::string out = "old";
  EXPECT_FALSE(UnicodeToUtf8(std::vector<Rune>(), &out));
  EXPECT_EQ(out, "old");
  EXPECT_TRUE(UnicodeToUtf8({'a', 0x4E2D, 0x110000}, &out));
  EXPECT_EQ(out, "a\xE4\xB8\xAD\xEF\xBF\xBD");
  const std::vector<Rune> runes = {'x', 'y', 'z'};
  EXPECT_TRUE(UnicodeToUtf8(runes.begin() + 1, runes.end(), &out));
  EXPECT_EQ(out, "yz");
}

TEST(RuneTest, UnicodeLength) {
  EXPECT_EQ(UnicodeLength(nullptr, 5), 0);
  const char text[] = "a\xE4\xB8\xAD" "b";
  EXPECT_EQ(UnicodeLength(text, 5), 3);
  // Two bytes cover a and the lead byte of the ideograph; the second step starts inside the length
  // and ends beyond it.
  EXPECT_EQ(UnicodeLength(text, 2), 2);  // the cut character counts once
  EXPECT_EQ(UnicodeLength(text, 0), 0);
}

TEST(RuneTest, WordToRune) {
  EXPECT_EQ(WordToRune(""), 0);
  EXPECT_EQ(WordToRune("\xE4\xB8\xAD\xE6\x96\x87"), 0x4E2D);
  Rune rune = 0;
  EXPECT_EQ(LoggedLines([&] { rune = WordToRune("\x80"); }), 1);
  EXPECT_EQ(rune, kRuneError);
}

TEST(RuneTest, Utf8ToUnicode) {
  std::vector<Rune> out = {1, 2};
  EXPECT_TRUE(Utf8ToUnicode("", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Utf8ToUnicode("a\xE4\xB8\xAD", &out));
  EXPECT_EQ(out, std::vector<Rune>({'a', 0x4E2D}));
  // A literal U+FFFD decodes without an error line yet still gives false, and the runes of the
  // previous call are gone.
  EXPECT_FALSE(Utf8ToUnicode("\xEF\xBF\xBD", &out));
  EXPECT_TRUE(out.empty());
  LoggedLines([&] { EXPECT_FALSE(Utf8ToUnicode("ab\x80" "c", &out)); });
  EXPECT_EQ(out, std::vector<Rune>({'a', 'b'}));
  out = {9};
  // Unlike the failures above, a null text leaves the old contents in place.
  EXPECT_FALSE(Utf8ToUnicode(nullptr, 3, &out));
  EXPECT_EQ(out, std::vector<Rune>({9}));
}

TEST(RuneTest, SplitUtf8StringKeepsOriginalBytes) {
  std::vector<std::string> out = {"stale"};
  EXPECT_TRUE(SplitUtf8String("a\xE4\xB8\xAD", &out));
  EXPECT_EQ(out, std::vector<std::string>({"a", "\xE4\xB8\xAD"}));
  EXPECT_TRUE(SplitUtf8String("", &out));
  EXPECT_TRUE(out.empty());
  // Surrogates pass this family (unlike zelvar::SplitUTF8String).
  EXPECT_TRUE(SplitUtf8String("\xED\xA0\x80", &out));
  EXPECT_EQ(out, std::vector<std::string>({"\xED\xA0\x80"}));
  // One line, not two: splitting stops at E4, so the stray B8 after it is never decoded.
  EXPECT_EQ(LoggedLines([&] { EXPECT_FALSE(SplitUtf8String("a\xE4\xB8", &out)); }),
            1);
  EXPECT_EQ(out, std::vector<std::string>({"a"}));
  LoggedLines([&] { EXPECT_FALSE(SplitUtf8String("a\xC0\x80", &out)); });
  EXPECT_EQ(out, std::vector<std::string>({"a"}));
}

}  // namespace
}  // namespace util
