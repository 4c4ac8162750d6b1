// Test-only helpers of the n-gram layer: writing model text to a temporary
// file, and the small trigram model whose values the scoring tests work out
// by hand.
#ifndef LM_ARPA_FOR_TEST_H_
#define LM_ARPA_FOR_TEST_H_

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace lm {

// Writes `text` to a new file under the test's temporary directory and
// returns its path.
inline std::string WriteTempFile(const std::string& name,
                                 const std::string& text) {
  std::string path = ::testing::TempDir() + "lm_" + std::to_string(getpid()) +
                     "_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

// A trigram model whose probabilities and back-offs are binary fractions,
// so that every sum of them is exact. No <unk>: it gets index 0 and -100.
inline const char* SmallTrigramArpa() {
  return "\n"
         "\\data\\\n"
         "ngram 1=6\n"
         "ngram 2=5\n"
         "ngram 3=2\n"
         "\n"
         "\\1-grams:\n"
         "-99\t<s>\t-0.5\n"
         "-1\t</s>\n"
         "-1\ta\t-0.25\n"
         "-2\tb\t-0.5\n"
         "-2\tc\t-0.125\n"
         "-3\td\t-0.75\n"
         "\n"
         "\\2-grams:\n"
         "-0.5\t<s> a\t-0.25\n"
         "-0.25\ta b\t-0.5\n"
         "-0.75\tb c\t-1\n"
         "-0.5\tc </s>\n"
         "-1.5 a  c -0.25\n"
         "\n"
         "\\3-grams:\n"
         "-0.125\t<s> a b\n"
         "-0.375\ta b c\n"
         "\n"
         "\\end\\\n";
}

}  // namespace lm

#endif  // LM_ARPA_FOR_TEST_H_
