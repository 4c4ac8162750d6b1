/*
 * Tests the readings in two ways: tables of exact expected strings, and a round trip in which
 * Evaluate turns a place reading back into a number for ExpectReadsBack to compare. Evaluate skips
 * 零, so the position of linking zeros is settled by the tables, and the round trip covers digits
 * and units over many more numbers. Tests of rejected input capture stderr to read the logged
 * error.
 */
#include "grammar/chinese_number_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/utf8/rune.h"

namespace zelvar {
namespace {

typedef ChineseNumberConverter Converter;
typedef std::vector<std::string> Characters;
typedef std::vector<std::pair<std::string, bool>> Pieces;

TEST(ChineseNumberConverterTest, PlaceReadings) {
  // Several rows differ only in where zeros fall: 11000 has no 零, 10100 takes one from the lower
  // group's leading zero, 101000 one from the upper group's final zero, and 120000000 none, as
  // nothing follows 万.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "零"}, {"00", "零"}, {"0000", "零"}, {"007", "七"},
      {"10", "十"}, {"15", "十五"}, {"20", "二十"}, {"110", "一百一十"},
      {"1001", "一千零一"}, {"1010", "一千零一十"}, {"1100", "一千一百"},
      {"10000", "一万"}, {"10001", "一万零一"}, {"10100", "一万零一百"},
      {"11000", "一万一千"}, {"100000", "十万"}, {"101000", "十万零一千"},
      {"20010", "二万零十"}, {"120000000", "一亿二千万"},
      {"100000001", "一亿零一"}, {"100010000", "一亿零一万"},
      {"1000000100", "十亿零一百"},
      {"123456789", "一亿二千三百四十五万六千七百八十九"},
      {"1234567812345678",
       "一千二百三十四万五千六百七十八亿一千二百三十四万五千六百七十八"},
      {"0001234567812345678",
       "一千二百三十四万五千六百七十八亿一千二百三十四万五千六百七十八"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Converter::ArabicNumberToCn(c.first), c.second) << c.first;
  }
}

TEST(ChineseNumberConverterTest, ShortReadings) {
  // Unlike ArabicNumberToCn, the short reading keeps a leading zero, so "0012" gives 零一十二 here and
  // 十二 there.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"0", "零"},           {"7", "七"},
      {"10", "十"},       {"19", "十九"},        {"20", "二十"},
      {"110", "一百一十"}, {"1001", "一千零一"}, {"1010", "一千零一十"},
      {"1100", "一千一百"}, {"0012", "零一十二"}, {"9999", "九千九百九十九"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Converter::ShortArabicNumberToCn(c.first), c.second) << c.first;
  }
}

TEST(ChineseNumberConverterTest, BadInputGivesNothingAndAnError) {
  struct Case {
    const char* digits;
    const char* error;
  };
  // The last input has 18 digits but is reported with size 17, because its leading zero is removed
  // before the length is checked.
  const Case cases[] = {
      {"1e5", "Not a digit!"},
      {"12a", "Not a digit!"},
      {"3.14", "Not a digit!"},
      {"-1", "Not a digit!"},
      {"12345678123456789", "Number size is larger than 16, size = 17"},
      {"012345678123456789", "Number size is larger than 16, size = 17"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Converter::ArabicNumberToCn(c.digits), "") << c.digits;
    // The list overload must leave the old entry alone when it fails, although it replaces the
    // list when it succeeds.
    Characters characters = {"kept"};
    EXPECT_FALSE(Converter::ArabicNumberToCn(c.digits, &characters));
    EXPECT_EQ(characters, Characters{"kept"});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.error), std::string::npos) << c.digits << ": " << log;
  }
  // Captured only to keep the expected errors out of the test output; the text is not compared.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Converter::ShortArabicNumberToCn("1a"), "");
  EXPECT_EQ(Converter::ShortArabicNumberToCn("12345"), "");
  testing::internal::GetCapturedStderr();
}

TEST(ChineseNumberConverterTest, DigitByDigit) {
  EXPECT_EQ(Converter::NaiveArabicNumberToCn("0123456789"),
            "零一二三四五六七八九");
  EXPECT_EQ(Converter::NaiveArabicNumberToCn(""), "");
  Characters characters = {"kept"};
  // No digits is a success that appends nothing, while the same empty input gives false in the
  // list form of ArabicNumberToCn.
  EXPECT_TRUE(Converter::NaiveArabicNumberToCn("", &characters));
  EXPECT_TRUE(Converter::NaiveArabicNumberToCn("20", &characters));
  EXPECT_EQ(characters, (Characters{"kept", "二", "零"}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(Converter::NaiveArabicNumberToCn("12a"), "");
  characters.clear();
  EXPECT_FALSE(Converter::NaiveArabicNumberToCn("12a3", &characters));
  const std::string log = testing::internal::GetCapturedStderr();
  // The list keeps what came before the bad byte, and the 3 after it is not reached.
  EXPECT_EQ(characters, (Characters{"一", "二"}));
  EXPECT_NE(log.find("Not a digit!"), std::string::npos) << log;
}

TEST(ChineseNumberConverterTest, PlaceReadingListReplacesTheCharacters) {
  Characters characters = {"old"};
  EXPECT_TRUE(Converter::ArabicNumberToCn("10001", &characters));
  EXPECT_EQ(characters, (Characters{"一", "万", "零", "一"}));
}

TEST(ChineseNumberConverterTest, TextsCutIntoDigitRunsAndCharacters) {
  struct Case {
    const char* text;
    Pieces pieces;
  };
  const Case cases[] = {
      {"3.14", {{"3", true}, {".", false}, {"14", true}}},
      {"第12号", {{"第", false}, {"12", true}, {"号", false}}},
      {"a 007", {{"a", false}, {" ", false}, {"007", true}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // An entry already in the list shows that pieces are appended.
    Pieces pieces = {{"kept", false}};
    Converter::PreprocessArabicNumber(c.text, &pieces);
    Pieces expected = {{"kept", false}};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << c.text;
  }
}

TEST(ChineseNumberConverterTest, MixedTextReadings) {
  struct Case {
    const char* text;
    Characters readings;
  };
  // Seven digits exceed the limit for place units, so the first text has one reading. 1号2楼 has one
  // as well, because single digits read the same both ways. The invalid byte \xff still yields one
  // reading, an empty one.
  const Case cases[] = {
      {"房间1234567", {"房间一二三四五六七"}},
      {"房间123", {"房间一二三", "房间一百二十三"}},
      {"1号2楼", {"一号二楼"}},
      {"10号", {"一零号", "十号"}},
      {"楼", {"楼"}},
      {"", {}},
      {"\xff", {""}},
  };
  for (const Case& c : cases) {
    Characters readings;
    Converter::ParseArabicNumber(c.text, &readings);
    EXPECT_EQ(readings, c.readings) << c.text;
  }
}

// Reads a place-unit reading back: digits times place units, a bare 十 one
// ten, 万 applied to what follows the last 亿, 亿 to everything before it,
// 零 skipped.
uint64_t Evaluate(const std::string& reading) {
  // Each of these characters takes 3 bytes in UTF-8, so a byte position divided by 3 is the
  // digit's value.
  const std::string digits = "零一二三四五六七八九";
  std::vector<std::string> characters;
  EXPECT_TRUE(util::SplitUtf8String(reading, &characters)) << reading;
  // group collects what stands below the next 万 or 亿, section what 万 has closed, and total what 亿
  // has closed. For 十二万三千 group reaches 12, section becomes 120000, group then 3000, and the sum
  // is 123000.
  uint64_t total = 0, section = 0, group = 0;
  int64_t digit = -1;
  // Hands over the waiting digit and clears it, so that no digit is counted twice; 0 when none
  // waits.
  auto take_digit = [&] {
    const uint64_t d = digit < 0 ? 0 : digit;
    digit = -1;
    return d;
  };
  for (const std::string& c : characters) {
    const size_t at = digits.find(c);
    if (c == "零") continue;
    if (at != std::string::npos) {
      digit = static_cast<int64_t>(at / 3);
    } else if (c == "十") {
      group += (digit < 0 ? 1 : take_digit()) * 10;
    } else if (c == "百") {
      group += take_digit() * 100;
    } else if (c == "千") {
      group += take_digit() * 1000;
    } else if (c == "万") {
      section += (group + take_digit()) * 10000;
      group = 0;
    } else if (c == "亿") {
      // 亿 multiplies all that was read before it, a 万 section included: 12340000 + 5670 + 8 gives
      // 12345678 * 10^8.
      total = (total + section + group + take_digit()) * 100000000;
      section = group = 0;
    } else {
      ADD_FAILURE() << "unexpected character " << c << " in " << reading;
    }
  }
  return total + section + group + take_digit();
}

// The ASSERT macros need a void function and leave only this one, so a calling loop goes on to the
// next number after a failure.
void ExpectReadsBack(const std::string& digits) {
  const std::string reading = Converter::ArabicNumberToCn(digits);
  ASSERT_EQ(Evaluate(reading), std::stoull(digits)) << digits << " " << reading;
  Characters by_digit;
  ASSERT_TRUE(Converter::NaiveArabicNumberToCn(digits, &by_digit));
  ASSERT_EQ(by_digit.size(), digits.size()) << digits;
}

TEST(ChineseNumberConverterTest, EveryNumberBelowAMillionReadsBack) {
  // Up to six digits, so this covers numbers with and without 万 and upper groups of one or two
  // digits.
  for (int n = 0; n < 1000000; ++n) ExpectReadsBack(std::to_string(n));
}

TEST(ChineseNumberConverterTest, RandomLongNumbersReadBack) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // 1 to 16 digits, the full range that ArabicNumberToCn accepts. Leading zeros may occur; both
    // the converter and stoull ignore them.
    std::string digits(1 + rng() % 16, '0');
    for (char& c : digits) c = static_cast<char>('0' + rng() % 10);
    // Zero runs make the linking zeros work.
    if (i % 3 == 0) {
      const size_t at = rng() % digits.size();
      // Every third string gets a run of 0 to 8 zeros, cut off at its end; 8 are enough to clear
      // two whole groups.
      const size_t end = std::min<size_t>(at + rng() % 9, digits.size());
      std::fill(digits.begin() + at, digits.begin() + end, '0');
    }
    ExpectReadsBack(digits);
  }
}

}  // namespace
}  // namespace zelvar
