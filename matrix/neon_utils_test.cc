/*
 * Runs each Neon stub as a death test: the call happens in a child process, whose exit status and
 * error output are then matched, so the test program itself survives. The first test walks a table
 * that pairs a stub's name with a closure calling it. The second checks one stub for the source
 * path in its message.
 */
#include "matrix/neon_utils.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// The name serves twice, as the tail of the expected message and as the label printed when a check
// fails. It goes into a regular expression unescaped, which works because the names hold letters
// and digits only.
struct Placeholder {
  std::string name;
  std::function<void()> call;
};

// Every placeholder ends the process with status 1 and names itself.
TEST(NeonUtilsTest, EveryPlaceholderEndsTheProcessNamingItself) {
  // Eight elements per array match the length 8 passed in the calls below, so a stub that gained a
  // real body would stay within bounds.
  float f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float g[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int8_t b8[8] = {};
  int16_t b16[8] = {};
  int32_t b32[8] = {};
  // The closures hold the arrays by reference, so the table must not outlive them. Entries are
  // added by hand: a new stub is not covered until it is listed here.
  const std::vector<Placeholder> table = {
      {"FastMaximumNeon", [&] { FastMaximumNeon(f, 8); }},
      {"FastMinimumNeon", [&] { FastMinimumNeon(f, 8); }},
      {"FastSumNeon", [&] { FastSumNeon(f, 8); }},
      {"FastLogNeon", [&] { FastLogNeon(8, f); }},
      {"FastExpNeon", [&] { FastExpNeon(8, f); }},
      {"FastSigmoidNeon", [&] { FastSigmoidNeon(8, f); }},
      {"FastSoftmaxWoNormNeon", [&] { FastSoftmaxWoNormNeon(8, f); }},
      {"FastAddBiasNeon", [&] { FastAddBiasNeon(1.0f, 8, f); }},
      {"FastScaleNeon", [&] { FastScaleNeon(1.0f, 8, f); }},
      {"FastApplyFloorNeon", [&] { FastApplyFloorNeon(1.0f, 8, f); }},
      {"FastAddPairwiseBiasNeon",
       [&] { FastAddPairwiseBiasNeon(1.0f, f, 8, g); }},
      {"FastPairwiseScaleNeon", [&] { FastPairwiseScaleNeon(f, 8, g); }},
      {"FastAddVecVecNeon", [&] { FastAddVecVecNeon(1.0f, f, f, 1.0f, g, 8); }},
      {"FastInnerProductNeon", [&] { FastInnerProductNeon(f, g, 8); }},
      {"FastInnerProductInt8Neon", [&] { FastInnerProductInt8Neon(b8, b8, 8); }},
      {"FastInnerProductInt8NeonASM",
       [&] { FastInnerProductInt8NeonASM(b8, b8, 8); }},
      {"FastInnerProductInt16Int8Neon",
       [&] { FastInnerProductInt16Int8Neon(b16, b8, 8); }},
      {"FastInnerProductInt16Int8NeonASM",
       [&] { FastInnerProductInt16Int8NeonASM(b16, b8, 8); }},
      {"FastInnerProductInt16Int16Neon",
       [&] { FastInnerProductInt16Int16Neon(b16, b16, 8); }},
      {"QuantizeToInt8Neon",
       [&] { QuantizeToInt8Neon(f, 1.0f, 0.0f, 8, b8); }},
      {"QuantizeToInt16Neon",
       [&] { QuantizeToInt16Neon(f, 1.0f, 0.0f, 8, b16); }},
      {"QuantizeToInt32Neon",
       [&] { QuantizeToInt32Neon(f, 1.0f, 0.0f, 8, b32); }},
  };
  // EXPECT_EXIT records a failure and carries on, so one bad stub does not hide the rest.
  for (const Placeholder& p : table) {
    // The name is followed by the end of the line, so that
    // "FastInnerProductInt8Neon" does not also match its ASM twin's text.
    EXPECT_EXIT(p.call(), ::testing::ExitedWithCode(1),
                "There is no neon implementation for " + p.name + "\n")
        << p.name;
  }
}

// The messages name the placeholder's own unit.
TEST(NeonUtilsTest, MessageCarriesTheSourceLocation) {
  float f[1] = {0};
  EXPECT_EXIT(FastSumNeon(f, 1), ::testing::ExitedWithCode(1),
              "matrix/neon_utils");
}

}  // namespace
}  // namespace zelvar
