/*
 * Checks the exact tag and runs the tagging function over a table of cases. Each case captures
 * stderr around the call, so the skip message can be counted along with the tagged text.
 */
#include "server/pellquist/result_tags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// The search restarts one byte after each hit, so overlapping occurrences count separately: "aaa"
// holds "aa" twice.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ResultTagsTest, TagIsTheShortPauseOf400Ms) {
  EXPECT_EQ(ShortPauseTag(), "<short_pause>400</short_pause>");
}

TEST(ResultTagsTest, TagFollowsEachPauseText) {
  const std::string t = "<short_pause>400</short_pause>";
  struct Case {
    std::string text;
    std::vector<std::string> pauses;
    std::string tagged;
    int skipped;  // "Skip empty partial result." lines
  };
  const Case cases[] = {
      {"ab cd", {"ab", "", "cd"}, "ab" + t + " cd" + t, 1},
      // A later pause text found earlier in the text keeps both tags whole.
      {"ab cd", {"cd", "ab"}, "ab" + t + " cd" + t, 0},
      {"ab cd", {"ab cd", "ab"}, "ab" + t + " cd" + t, 0},
      {"ab cd", {"ab", "ab"}, "ab" + t + t + " cd", 0},
      {"ab cd", {"xy"}, "ab cd", 0},
      {"ab cd", {}, "ab cd", 0},
      {"", {"", ""}, "", 2},
      {"你好 世界", {"你好"}, "你好" + t + " 世界", 0},
  };
  for (const Case& c : cases) {
    // Capture starts before the call and ends right after it, so the count covers one case and
    // does not add up over the table.
    testing::internal::CaptureStderr();
    const std::string tagged = GetFinalResultWithTag(c.text, c.pauses);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tagged, c.tagged) << c.text;
    EXPECT_EQ(CountOf(log, "Skip empty partial result."), c.skipped) << c.text;
  }
}

}  // namespace
}  // namespace zelvar
