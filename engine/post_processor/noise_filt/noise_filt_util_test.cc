#include "engine/post_processor/noise_filt/noise_filt_util.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/online/result/decoder_result.h"
#include "nimra/api/model_files_for_test.h"

namespace zelvar {
namespace noise_filt {
namespace {

NormRows RowsOf(const std::string& text) {
  const nimra::TempModelFile file(text);
  NormRows rows = {{9.0f}};  // replaced, not appended to
  ReadNormRows(file.path(), &rows);
  return rows;
}

TEST(NoiseFiltUtilTest, ReadsOneRowPerNonEmptyLine) {
  const struct {
    std::string text;
    NormRows rows;
  } cases[] = {
      {"1 2.5 -3\n", {{1.0f, 2.5f, -3.0f}}},
      {"  1   2  \n\n3\n", {{1.0f, 2.0f}, {3.0f}}},
      // A field that is not a number reads as 0; its leading number counts.
      {"x 4e-1 7y\n", {{0.0f, 0.4f, 7.0f}}},
      // A line of spaces is a row without values; empty lines are none.
      {"1\n   \n\n2", {{1.0f}, {}, {2.0f}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RowsOf(c.text), c.rows) << c.text;
}

TEST(NoiseFiltUtilTest, NormalisesByRowCount) {
  const std::vector<float> features = {2.0f, 3.0f};
  const struct {
    NormRows rows;
    std::vector<float> normalised;
    std::string log;
  } cases[] = {
      // (x - r0) / (r1 - r2); the log shows the values before.
      {{{1, 1}, {3, 3}, {1, 1}}, {0.5f, 1.0f}, "2 3 "},
      {{{1, 0}, {4, 5}, {2, 1}}, {0.5f, 0.75f}, "2 3 "},
      // (x - r0) * r1; the log shows the values after.
      {{{1, 2}, {0.5f, -2}}, {0.5f, -2.0f}, "0.5 -2 "},
      // Other counts leave the features as they are and log nothing.
      {{{1, 1}}, {2.0f, 3.0f}, ""},
      {{{1, 1}, {3, 3}, {1, 1}, {0, 0}}, {2.0f, 3.0f}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream log;
    EXPECT_EQ(NormalizeFeatures(c.rows, features, &log), c.normalised)
        << c.rows.size() << " rows";
    EXPECT_EQ(log.str(), c.log) << c.rows.size() << " rows";
  }
}

TEST(NoiseFiltUtilTest, RowsInUseMustCoverTheFeatures) {
  EXPECT_EQ(RowsMisfit({{1, 1, 1}, {2, 2, 2}}, 3), "");
  EXPECT_EQ(RowsMisfit({{1, 1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 3), "");
  EXPECT_EQ(RowsMisfit({{1, 1, 1}, {2, 2}}, 3),
            "normalisation row 1 holds 2 values for 3 features");
  EXPECT_EQ(RowsMisfit({{}, {2, 2, 2}, {1, 1, 1}}, 3),
            "normalisation row 0 holds 0 values for 3 features");
  // Rows that are not used need not fit.
  EXPECT_EQ(RowsMisfit({{1}}, 3), "");
  EXPECT_EQ(RowsMisfit({{1}, {2}, {3}, {4}}, 3), "");
}

TEST(NoiseFiltUtilTest, CutKeepsTheTextUpToTheLastComma) {
  const struct {
    std::string text, cut;
  } cases[] = {
      {"打开空调,放首歌", "打开空调,"},
      {"放首歌", ""},
      {"a,b,c", "a,b,"},
      {"ab,", "ab,"},
      {",x", ","},
      // Only the ASCII comma cuts.
      {"打开空调，放首歌", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    CutNoiseText(&text);
    EXPECT_EQ(text, c.cut) << c.text;
  }
}

TEST(NoiseFiltUtilTest, CountsCharactersWithoutTags) {
  EXPECT_FALSE(LongerThan("放首歌", 3));
  EXPECT_TRUE(LongerThan("放首歌吧", 3));
  EXPECT_TRUE(LongerThan("ab", 1));
  EXPECT_FALSE(LongerThan("", 0));
}

TEST(NoiseFiltUtilTest, ScoresOnlyPlainResultsWithFeaturesAndRows) {
  const NormRows rows = {{1.0f}};
  DecoderResult plain;
  plain.results.emplace_back("打开空调", "打开空调", "", 0.0,
                             fst::LatticeWeightTpl<float>::One());
  plain.noise_features = {1.0f};
  EXPECT_TRUE(IsScorable(plain, rows));
  EXPECT_FALSE(IsScorable(plain, {}));

  DecoderResult r = plain;
  r.results.clear();
  EXPECT_FALSE(IsScorable(r, rows)) << "no hypothesis";
  r = plain;
  r.results[0].text.clear();
  EXPECT_FALSE(IsScorable(r, rows)) << "empty text";
  r = plain;
  r.results[0].raw_text = "打给<context><contact>张三";
  EXPECT_FALSE(IsScorable(r, rows)) << "contact context";
  r = plain;
  r.noise_features.clear();
  EXPECT_FALSE(IsScorable(r, rows)) << "no features";
  r = plain;
  r.context_size = 2;
  EXPECT_FALSE(IsScorable(r, rows)) << "context phrases";
}

}  // namespace
}  // namespace noise_filt
}  // namespace zelvar
