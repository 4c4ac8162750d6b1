/*
 * Checks removal and insertion of blanks, plus the byte classes both rest on, against tables of
 * exact expected strings. The two operations edit a string in place, so the loops copy the table's
 * input first and print the untouched original on failure. Blanks count to the byte: a doubled or
 * lost one fails the comparison.
 */
#include "engine/post_processor/blank_processor.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvar {
namespace {

// A blank kept next to a context mark ends up outside it. In "a <context> b</context> c" the blank
// after the opening mark goes and the one before it stays, giving "a <context>b</context> c".
TEST(BlankProcessorTest, DelBlankInQuery) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" 你 好 ", "你好"},
      {"hello   world", "hello world"},
      {"hello\tworld", "hello world"},
      {"hello \t\n world", "hello world"},
      {"hello 世界", "hello世界"},
      {"世界 hello", "世界hello"},
      {"7 8", "7 8"},
      {"a ", "a"},
      {"  a", "a"},
      {"", ""},
      {"   ", ""},
      {"it's 100 %", "it's 100 %"},
      {"打给 <context>张三</context> 吧", "打给<context>张三</context>吧"},
      {"打 <context> 张三 </context> 吧", "打<context>张三</context>吧"},
      {"call <context>tom</context> now", "call <context>tom</context> now"},
      {"a <context> b</context> c", "a <context>b</context> c"},
      {"x </context> y", "x</context> y"},
      {"<context> x", "<context>x"},
      {"<context>张三 </context>", "<context>张三</context>"},
  };
  const BlankProcessor blanks;
  for (const auto& c : cases) {
    std::string text = c.in;
    blanks.DelBlankInQuery(&text);
    EXPECT_EQ(text, c.want) << "«" << c.in << "»";
  }
}

// Insertion never merges blanks: "x y" keeps its own and gains one before the second run. A digit
// before letters gets no blank ("1a" stays together), while a digit after them does ("a1" becomes
// "a 1"). Empty input yields two blanks, one per end.
TEST(BlankProcessorTest, AddBlankInQueryforItn) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"打给ab", " 打给 ab "},
      {"x y", " x  y "},
      {"a1", " a 1 "},
      {"1a", " 1a "},
      {"", "  "},
      {"ab打", " ab 打 "},
      {"<context>张", " <context> 张 "},
  };
  const BlankProcessor blanks;
  for (const auto& c : cases) {
    std::string text = c.in;
    blanks.AddBlankInQueryforItn(&text);
    EXPECT_EQ(text, c.want) << "«" << c.in << "»";
  }
}

// An apostrophe inside a word or at either edge of it belongs to the word:
// removal keeps the blank between it and the next word, insertion puts no
// blank between it and its letters.
TEST(BlankProcessorTest, ApostrophesBelongToTheirWords) {
  const struct {
    const char* in;
    const char* deleted;  // after DelBlankInQuery
    const char* added;    // after AddBlankInQueryforItn
  } cases[] = {
      {"don't", "don't", " don't "},
      {"rock 'n roll", "rock 'n roll", " rock  'n  roll "},
      {"rock 'n' roll", "rock 'n' roll", " rock  'n'  roll "},
      {"the kids' toys", "the kids' toys", " the  kids'  toys "},
      {"'tis 我", "'tis我", " 'tis 我 "},
      {"他说 'hi' 吧", "他说'hi'吧", " 他说  'hi' 吧 "},
      {"打给o'brien", "打给o'brien", " 打给 o'brien "},
  };
  const BlankProcessor blanks;
  for (const auto& c : cases) {
    std::string deleted = c.in;
    blanks.DelBlankInQuery(&deleted);
    EXPECT_EQ(deleted, c.deleted) << "«" << c.in << "»";
    std::string added = c.in;
    blanks.AddBlankInQueryforItn(&added);
    EXPECT_EQ(added, c.added) << "«" << c.in << "»";
  }
}

TEST(BlankProcessorTest, ByteClasses) {
  const std::string letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz%'-<>";
  const std::string blanks = "\t\n\v\f\r ";
  const std::string digits = "0123456789";
  const BlankProcessor processor;
  // Running through all 256 values covers the bytes from 0x80 up, which are negative where char is
  // signed and must not index in front of the tables.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(processor.IsLegalEnglishChar(c),
              letters.find(c) != std::string::npos) << b;
    EXPECT_EQ(processor.IsLegalWhiteSpace(c),
              blanks.find(c) != std::string::npos) << b;
    EXPECT_EQ(processor.IsLegalArabicNumber(c),
              digits.find(c) != std::string::npos) << b;
  }
  // These characters, full-width punctuation included, encode to UTF-8 bytes of 0x80 and above, so
  // none may fall into an ASCII class.
  for (char c : std::string("你好世界，。")) {
    EXPECT_FALSE(processor.IsLegalEnglishChar(c));
    EXPECT_FALSE(processor.IsLegalWhiteSpace(c));
    EXPECT_FALSE(processor.IsLegalArabicNumber(c));
  }
}

}  // namespace
}  // namespace zelvar
