// Blanks in recognised text that mixes Chinese characters (written without
// blanks) with Latin words and numbers (one blank between them): removal
// of the blanks that are not needed, including those that context marks
// leave behind, and insertion of the blanks that the text-normalisation
// rule graphs expect. Works on UTF-8 bytes; only ASCII bytes are classified.
//
//   BlankProcessor blanks;
//   blanks.DelBlankInQuery(&text);   // « 你 好 » -> «你好»
#ifndef ENGINE_POST_PROCESSOR_BLANK_PROCESSOR_H_
#define ENGINE_POST_PROCESSOR_BLANK_PROCESSOR_H_

#include <string>

namespace zelvar {

class BlankProcessor {
 public:
  BlankProcessor();

  // Letters, and % ' - < > (so context marks behave like words).
  bool IsLegalEnglishChar(char c) const { return letters_[Byte(c)]; }
  // Tab, line feed, vertical tab, form feed, carriage return, space.
  bool IsLegalWhiteSpace(char c) const { return blanks_[Byte(c)]; }
  bool IsLegalArabicNumber(char c) const { return digits_[Byte(c)]; }

  // Removes every blank except one space between two word characters
  // (letters or digits), then the blanks around context marks.
  void DelBlankInQuery(std::string* text) const;
  // Removes the blanks around "<context>" and "</context>" marks, keeping one
  // between two word characters.
  void DelBlankInContextTag(std::string* text) const;
  // Puts blanks around runs of letters and one blank at each end.
  void AddBlankInQueryforItn(std::string* text) const;

 private:
  static unsigned char Byte(char c) { return static_cast<unsigned char>(c); }
  bool IsWordChar(char c) const {
    return IsLegalEnglishChar(c) || IsLegalArabicNumber(c);
  }

  bool letters_[256];
  bool blanks_[256];
  bool digits_[256];
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_BLANK_PROCESSOR_H_
