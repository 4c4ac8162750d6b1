#include "util/kaldi-utils.h"

#include <gtest/gtest.h>

#include "util/timer.h"

namespace kaldi {
namespace {

TEST(CharToString, PrintableQuotedOthersByValue) {
  struct Case {
    char c;
    const char* expected;
  } cases[] = {
      {'a', "'a'"},
      {' ', "' '"},
      {'\n', "[character 10]"},
      {'\0', "[character 0]"},
      {static_cast<char>(0xFF), "[character -1]"},
      {static_cast<char>(0x80), "[character -128]"},
      {'\x7f', "[character 127]"},
  };
  for (const Case& c : cases) EXPECT_EQ(CharToString(c.c), c.expected);
}

TEST(Sleep, WaitsAtLeastTheGivenTime) {
  Timer timer;
  Sleep(0.02f);
  EXPECT_GE(timer.Elapsed(), 0.019);
  // Nothing to wait for: it returns (a negative time turned into a huge
  // unsigned wait would hang the test here).
  Sleep(-1.0f);
}

}  // namespace
}  // namespace kaldi
