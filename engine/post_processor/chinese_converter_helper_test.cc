/*
 * Checks that racing first calls to GetInstance yield one converter, and that its four conversions
 * return 0 and copy their input.
 */
#include "engine/post_processor/chinese_converter_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

TEST(ChineseConverterHelperTest, OneInstanceWhoseConversionsCopy) {
  // The vector has its full size before the threads start, so they write separate elements without
  // a lock or reallocation; joining them makes the reads below valid.
  std::vector<ChineseConverterHelper*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = ChineseConverterHelper::GetInstance("/path/" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  ChineseConverterHelper* converter =
      ChineseConverterHelper::GetInstance("/another/path");
  for (ChineseConverterHelper* p : seen) EXPECT_EQ(p, converter);

  const std::string text = "简体中文 and 繁體";
  typedef int (ChineseConverterHelper::*Conversion)(const std::string&,
                                                    std::string*) const;
  const Conversion conversions[] = {
      &ChineseConverterHelper::SimpToHKTrad,
      &ChineseConverterHelper::SimpToTWTrad,
      &ChineseConverterHelper::HKTradToSimp,
      &ChineseConverterHelper::TWTradToSimp,
  };
  for (Conversion convert : conversions) {
    // Starting from a filled string shows that the output is replaced, not appended to.
    std::string out = "previous content";
    EXPECT_EQ((converter->*convert)(text, &out), 0);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace zelvar
