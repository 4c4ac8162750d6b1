/*
 * Tests the ARPA reader by writing model text to a temporary file and constructing a ProbingModel
 * from it. Edited makes faulty variants of the small trigram model, and LoadError turns the
 * resulting LoadException into its message. The tests compare messages for specific faults, cut
 * the model at each byte, and load a copy with other white space at its line ends.
 */
#include "lm/arpa_reader.h"

#include <string>

#include <gtest/gtest.h>

#include "lm/arpa_for_test.h"
#include "lm/model.h"

namespace lm {
namespace ngram {
namespace {

// The small model with `from` replaced by `to` (once).
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = SmallTrigramArpa();
  size_t at = text.find(from);
  // A failed EXPECT_NE does not leave the function: replace then gets npos and throws
  // std::out_of_range.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The message of the exception that loading `text` raises, or "" when the
// load succeeds.
std::string LoadError(const std::string& path) {
  // The constructor does the reading. Only LoadException becomes a message; an exception of
  // another type passes on to the test.
  try {
    ProbingModel model(path.c_str());
  } catch (const LoadException& e) {
    return e.what();
  }
  return "";
}

TEST(ArpaReaderTest, BrokenFilesThrowNamingFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // after "<path>"
  };
  const std::string small = SmallTrigramArpa();
  // Expected positions include the blank line that opens the model text. Declaring 6 bigrams makes
  // the reader meet the \3-grams: header where a sixth is due; declaring 4 makes it find the fifth
  // where a header is due.
  const Case cases[] = {
      {"truncated inside a section", small.substr(0, small.find("-0.75\tb c")),
       ": file ends inside the \\2-grams: section after 2 of 5 n-grams"},
      {"fewer n-grams than declared", Edited("ngram 2=5", "ngram 2=6"),
       " line 22: \\2-grams: section holds 5 n-grams, the header declares 6"},
      {"more n-grams than declared", Edited("ngram 2=5", "ngram 2=4"),
       " line 20: \\2-grams: section holds more n-grams than the header's 4"},
      {"missing \\end\\", Edited("\\end\\\n", ""), ": missing \\end\\"},
      {"something else in place of \\end\\", Edited("\\end\\", "\\fin\\"),
       " line 26: expected \\end\\"},
      {"non-numeric probability", Edited("-0.25\ta b", "-0.2x5\ta b"),
       " line 17: bad probability '-0.2x5'"},
      {"non-numeric back-off", Edited("-0.5\t<s> a\t-0.25", "-0.5\t<s> a\tnan"),
       " line 16: bad back-off 'nan'"},
      {"huge declared count", Edited("ngram 2=5", "ngram 2=99999999999999"),
       ": header declares 99999999999999 2-grams, more than the file's"},
      {"count beyond 64 bits",
       Edited("ngram 2=5", "ngram 2=999999999999999999999999"),
       " line 4: expected 'ngram N=count'"},
      {"orders out of sequence", Edited("ngram 2=5", "ngram 3=5"),
       " line 4: expected the count of order 2"},
      {"order above 5",
       "\\data\\\nngram 1=1\nngram 2=1\nngram 3=1\nngram 4=1\nngram 5=1\n"
       "ngram 6=1\n",
       " line 7: order 6 is above the highest supported order 5"},
      {"no \\data\\", "-1 <s>\n", " line 1: expected \\data\\"},
      {"binary file", std::string("mmap lm\0\0\1\2", 11),
       ": binary file; only ARPA text models can be read"},
      {"word of a bigram that is no unigram", Edited("b c\t-1", "b e\t-1"),
       " line 18: word 'e' is not a unigram"},
      {"duplicate unigram", Edited("-3\td", "-3\tc"),
       " line 13: duplicate unigram 'c'"},
      {"duplicate bigram", Edited("-0.5\tc </s>", "-0.5\tb c"),
       " line 19: duplicate 2-gram"},
      {"too many fields", Edited("-0.125\t<s> a b", "-0.125\t<s> a b -0.5"),
       " line 23: expected a probability, 3 words"},
      {"too few fields", Edited("-0.25\ta b\t-0.5", "-0.25"),
       " line 17: expected a probability, 2 words and an optional back-off"},
      {"no <s>", "\\data\\\nngram 1=2\n\n\\1-grams:\n-1 </s>\n-1 a\n\n\\end\\\n",
       ": no unigram <s>"},
      {"no </s>", "\\data\\\nngram 1=2\n\n\\1-grams:\n-1 <s>\n-1 a\n\n\\end\\\n",
       ": no unigram </s>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTempFile("broken.arpa", c.text);
    // Only the part of the error that the expected message covers is compared, so a case can leave
    // out the tail, such as the file's byte count.
    EXPECT_EQ(LoadError(path).substr(0, path.size() + strlen(c.message)),
              path + c.message);
  }
}

TEST(ArpaReaderTest, NoPrefixOfAFileCrashesTheReader) {
  const std::string small = SmallTrigramArpa();
  // The longest prefix lacks just the final line end and still loads, as the reader accepts a last
  // line without one. Shorter ones, from the empty file up, must give an error that starts with
  // the path.
  for (size_t n = 0; n < small.size(); ++n) {
    const std::string path = WriteTempFile("prefix.arpa", small.substr(0, n));
    const std::string error = LoadError(path);
    // Only a cut right after "\end\" leaves a whole model.
    if (n < small.size() - 1) {
      EXPECT_EQ(error.find(path), 0u) << "prefix of " << n << " bytes";
    }
  }
}

TEST(ArpaReaderTest, SpacesTabsAndCarriageReturnsSeparateFields) {
  std::string text = SmallTrigramArpa();
  std::string crlf;
  for (char c : text) {
    // Puts two spaces and a CR before the LF of every line, blank lines and section headers
    // included.
    if (c == '\n') crlf += "  \r";
    crlf += c;
  }
  const std::string path = WriteTempFile("crlf.arpa", crlf);
  ProbingModel model(path.c_str());
  State out;
  // -0.5 is the probability of the bigram "<s> a". Without that bigram, backing off would give
  // -0.5 + -1 = -1.5 instead.
  EXPECT_EQ(model.FullScore(model.BeginSentenceState(),
                            model.GetVocabulary().Index("a"), out)
                .prob,
            -0.5f);
}

}  // namespace
}  // namespace ngram
}  // namespace lm
