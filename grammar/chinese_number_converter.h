// Spells strings of ASCII digits as Mandarin number words in simplified
// Chinese characters: digit by digit (123 as 一二三) or as a number with
// place units (123 as 一百二十三, up to 16 digits). The grammar compiler
// reads the digit runs of slot words both ways. Stateless; every function
// may run on any thread.
//
//   ChineseNumberConverter::ArabicNumberToCn("20010");   // 二万零十
#ifndef GRAMMAR_CHINESE_NUMBER_CONVERTER_H_
#define GRAMMAR_CHINESE_NUMBER_CONVERTER_H_

#include <string>
#include <utility>
#include <vector>

namespace zelvar {

class ChineseNumberConverter {
 public:
  // The digit characters in order; "" and an ERROR at a byte that is not a
  // digit.
  static std::string NaiveArabicNumberToCn(const std::string& digits);
  // Appends one character per digit; at a byte that is not a digit, an
  // ERROR and false, the characters before it staying appended.
  static bool NaiveArabicNumberToCn(const std::string& digits,
                                    std::vector<std::string>* characters);

  // The place-unit reading of 0 to 4 digits (a zero between digits read
  // once, zeros at the end not at all, 10 to 19 without the leading 一).
  // "" and an ERROR for anything else.
  static std::string ShortArabicNumberToCn(const std::string& digits);

  // The place-unit reading of up to 16 digits (after leading zeros), in
  // groups of four with 万 and 亿. "" for empty input, and "" with an ERROR
  // for a byte that is not a digit or more than 16 digits.
  static std::string ArabicNumberToCn(const std::string& digits);
  // Replaces *characters with the reading's characters; false (the list
  // untouched) when the reading is empty.
  static bool ArabicNumberToCn(const std::string& digits,
                               std::vector<std::string>* characters);

  // Appends the readings of a text with digit runs: every run digit by
  // digit, then, when it differs, every run of up to 6 digits with place
  // units; other characters stay as they are. Nothing for an empty text.
  static void ParseArabicNumber(const std::string& text,
                                std::vector<std::string>* readings);

  // Appends the text's pieces: each run of ASCII digits marked true, each
  // other character on its own marked false.
  static void PreprocessArabicNumber(
      const std::string& text,
      std::vector<std::pair<std::string, bool>>* pieces);
};

}  // namespace zelvar

#endif  // GRAMMAR_CHINESE_NUMBER_CONVERTER_H_
