#include "engine/util/pinyin_segmenter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelvar {
namespace {

TEST(PinyinSegmenterTest, EveryOperationSaysItIsNotBuiltYet) {
  EXPECT_THROW(PinyinSegmenter::GetInstance("pinyin.list"),
               std::runtime_error);
  std::vector<std::string> syllables;
  EXPECT_THROW(PinyinSegmenter::Segment("nihao", &syllables),
               std::runtime_error);
  std::vector<std::vector<std::string>> segmentations;
  EXPECT_THROW(PinyinSegmenter::Segment("nihao", &segmentations),
               std::runtime_error);
}

}  // namespace
}  // namespace zelvar
