/*
 * Builds number words from digit strings. ArabicNumberToCn strips leading zeros, cuts the number
 * into groups from the right and joins their readings from the lowest up, leaving groups of up to
 * four digits to ShortArabicNumberToCn and calling itself for the part above 亿. ParseArabicNumber
 * cuts mixed text with PreprocessArabicNumber and builds a digit reading and a place reading side
 * by side. Nothing is kept between calls.
 */
#include "grammar/chinese_number_converter.h"

#include <cctype>
#include <cstddef>

#include "base/log_lite.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

const char* const kDigits[] = {"零", "一", "二", "三", "四",
                               "五", "六", "七", "八", "九"};
// Units of the places in a group of four, from the right.
const char* const kPlaces[] = {"", "十", "百", "千"};
const char kZero[] = "零";
const char kTen[] = "十";
const char kTenThousand[] = "万";
const char kHundredMillion[] = "亿";

// 亿 is placed at most once, above two groups of four, and the part before it may have up to 8
// digits: 8 + 4 + 4 = 16.
constexpr size_t kMaxDigits = 16;
constexpr size_t kMaxShortDigits = 4;
// Longest digit run that ParseArabicNumber reads with place units.
constexpr size_t kMaxPlaceReadingDigits = 6;

bool IsDigit(char c) {
  // isdigit is undefined for negative values other than EOF, and bytes of UTF-8 characters can be
  // negative as char.
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

const char* Digit(char c) { return kDigits[c - '0']; }

// Needs a non-empty string. One zero is kept when there is nothing else: "007" gives "7", "0000"
// gives "0".
std::string WithoutLeadingZeros(const std::string& digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? digits.substr(digits.size() - 1)
                                    : digits.substr(first);
}

bool AllZeros(const std::string& digits) {
  return digits.find_first_not_of('0') == std::string::npos;
}

bool IsAsciiDigit(util::Rune rune) { return rune >= '0' && rune <= '9'; }

}  // namespace

std::string ChineseNumberConverter::NaiveArabicNumberToCn(
    const std::string& digits) {
  std::string reading;
  for (char c : digits) {
    if (!IsDigit(c)) {
      LOG("ERROR") << "Not a digit!";
      return "";
    }
    reading += Digit(c);
  }
  return reading;
}

bool ChineseNumberConverter::NaiveArabicNumberToCn(
    const std::string& digits, std::vector<std::string>* characters) {
  for (char c : digits) {
    if (!IsDigit(c)) {
      LOG("ERROR") << "Not a digit!";
      return false;
    }
    characters->push_back(Digit(c));
  }
  return true;
}

std::string ChineseNumberConverter::ShortArabicNumberToCn(
    const std::string& digits) {
  if (!AllDigits(digits)) {
    LOG("ERROR") << "Not a digit!";
    return "";
  }
  if (digits.size() > kMaxShortDigits) {
    LOG("ERROR") << "Short number reading takes at most " << kMaxShortDigits
                 << " digits, size = " << digits.size();
    return "";
  }
  if (digits.size() <= 1) return digits.empty() ? "" : Digit(digits[0]);
  if (digits.size() == 2 && digits[0] == '1') {
    return digits[1] == '0' ? kTen : std::string(kTen) + Digit(digits[1]);
  }
  std::string reading;
  bool pending_zero = false;
  // A zero is only noted, and written when a digit other than 0 follows, so 1001 gives 一千零一 with
  // one 零 and 1100 ends without any. Zeros in front count as well: "0012" gives 零一十二.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '0') {
      pending_zero = true;
      continue;
    }
    if (pending_zero) reading += kZero;
    pending_zero = false;
    reading += Digit(digits[i]);
    reading += kPlaces[digits.size() - 1 - i];
  }
  return reading;
}

std::string ChineseNumberConverter::ArabicNumberToCn(
    const std::string& digits) {
  if (digits.empty()) return "";
  if (!AllDigits(digits)) {
    LOG("ERROR") << "Not a digit!";
    return "";
  }
  if (digits[0] == '0' && digits.size() > 1) {
    // Recurses once at most, since the result starts with another digit or is a single 0. Coming
    // before the size check, it keeps leading zeros out of the limit.
    return ArabicNumberToCn(WithoutLeadingZeros(digits));
  }
  const size_t n = digits.size();
  if (n > kMaxDigits) {
    LOG("ERROR") << "Number size is larger than 16, size = " << n;
    return "";
  }
  if (n < 5) return ShortArabicNumberToCn(digits);

  // Groups from the lowest: four digits, four more, and the rest (1 to 8).
  std::vector<std::string> groups = {digits.substr(n - 4)};
  if (n <= 8) {
    groups.push_back(digits.substr(0, n - 4));
  } else {
    groups.push_back(digits.substr(n - 8, 4));
    groups.push_back(digits.substr(0, n - 8));
  }
  std::string reading;
  // Whether the group below began with 0 or a linking zero was just placed.
  bool zero_below = false;
  for (size_t position = 0; position < groups.size(); ++position) {
    const std::string& group = groups[position];
    if (AllZeros(group)) {
      // An empty group leaves one 零 between its neighbours: in 100001000 the reading 一千 becomes
      // 零一千, then 一亿零一千. With nothing read below, no 零 is written.
      if (!reading.empty() && !zero_below) reading = kZero + reading;
      zero_below = true;
      continue;
    }
    const bool leading_zero = group[0] == '0';
    // A group ending in 0 is linked to the reading below it: 101000 gives 十万零一千. In 20010 the
    // lower group has already put its own 零 in front.
    const std::string link = group.back() == '0' && !zero_below ? kZero : "";
    if (position == 0) {
      // The zeros are stripped first, so that 0012 below 万 reads 零十二 and not 零一十二.
      reading = (leading_zero ? kZero : "") +
                ShortArabicNumberToCn(WithoutLeadingZeros(group));
      zero_below = leading_zero;
    } else if (position == 1) {
      reading = (leading_zero ? kZero : "") +
                ShortArabicNumberToCn(WithoutLeadingZeros(group)) +
                kTenThousand + link + reading;
      zero_below = leading_zero;
    } else {
      // The top group has 1 to 8 digits and may need a 万 of its own, hence the full reading
      // instead of the short one.
      reading = ArabicNumberToCn(group) + kHundredMillion + link + reading;
    }
  }
  return reading;
}

bool ChineseNumberConverter::ArabicNumberToCn(
    const std::string& digits, std::vector<std::string>* characters) {
  const std::string reading = ArabicNumberToCn(digits);
  if (reading.empty()) return false;
  util::SplitUtf8String(reading, characters);
  return true;
}

void ChineseNumberConverter::ParseArabicNumber(
    const std::string& text, std::vector<std::string>* readings) {
  if (text.empty()) return;
  std::vector<std::pair<std::string, bool>> pieces;
  PreprocessArabicNumber(text, &pieces);
  std::string by_digit;
  std::string by_place;
  for (const auto& piece : pieces) {
    if (!piece.second) {
      by_digit += piece.first;
      by_place += piece.first;
      continue;
    }
    const std::string naive = NaiveArabicNumberToCn(piece.first);
    by_digit += naive;
    // The length counts leading zeros. A longer run is read digit by digit in both readings, so a
    // text with only such runs gets one reading.
    by_place += piece.first.size() <= kMaxPlaceReadingDigits
                    ? ArabicNumberToCn(piece.first)
                    : naive;
  }
  readings->push_back(by_digit);
  if (by_place != by_digit) readings->push_back(by_place);
}

void ChineseNumberConverter::PreprocessArabicNumber(
    const std::string& text,
    std::vector<std::pair<std::string, bool>>* pieces) {
  // Decoding first keeps each multi-byte character in one piece. Only ASCII digits start a run, so
  // the cast to char below loses nothing.
  std::vector<util::Rune> runes;
  util::Utf8ToUnicode(text, &runes);
  for (size_t i = 0; i < runes.size();) {
    if (!IsAsciiDigit(runes[i])) {
      pieces->emplace_back(util::RuneToWord(runes[i++]), false);
      continue;
    }
    std::string run;
    for (; i < runes.size() && IsAsciiDigit(runes[i]); ++i) {
      run += static_cast<char>(runes[i]);
    }
    pieces->emplace_back(run, true);
  }
}

}  // namespace zelvar
