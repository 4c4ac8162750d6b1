// Test helper: compares a session decoder's n-best result with the word
// sequences of its graph found by enumeration.
#ifndef ENGINE_ONLINE_RESULT_NBEST_FOR_TEST_H_
#define ENGINE_ONLINE_RESULT_NBEST_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/online/result/decoder_result.h"

namespace zelvar {
namespace test_support {

// Expects `result` to hold min(k, number of sequences) entries, each one of
// the enumerated texts of `best` (text -> its best cost), no text twice, in
// the order of their costs (tied texts in either order). Weights are the
// caller's to check: decoders report them differently.
inline void ExpectNbestOfEnumeration(const DecoderResult& result,
                                     const std::map<std::string, float>& best,
                                     size_t k) {
  std::vector<float> costs;
  for (const auto& entry : best) costs.push_back(entry.second);
  std::sort(costs.begin(), costs.end());
  ASSERT_EQ(result.results.size(), std::min(k, best.size()));
  std::set<std::string> seen;
  for (size_t i = 0; i < result.results.size(); ++i) {
    const std::string& text = result.results[i].text;
    const auto found = best.find(text);
    ASSERT_NE(found, best.end()) << "entry " << i << " \"" << text << "\"";
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_EQ(found->second, costs[i]) << "entry " << i << " \"" << text << "\"";
  }
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_ONLINE_RESULT_NBEST_FOR_TEST_H_
