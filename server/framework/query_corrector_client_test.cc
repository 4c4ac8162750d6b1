/*
 * Checks that the client answers false to both queries and all three corrections.
 */
#include "server/framework/query_corrector_client.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(QueryCorrectorClientTest, NothingIsRecognisedAndNoTextChanges) {
  QueryCorrectorClient client;
  const std::string original = "导航到 north station";
  EXPECT_FALSE(client.IsPoi(original));
  EXPECT_FALSE(client.IsMusic(original));
  // One string passes through all three corrections, so a change by any of them shows in the final
  // comparison with the original.
  std::string text = original;
  EXPECT_FALSE(client.CorrectPoi("p", "c", 31.2f, 121.5f, "u", "m", "k", &text));
  EXPECT_FALSE(client.CorrectMusic("u", "m", "k", &text));
  EXPECT_FALSE(client.CorrectQuery("k", "", &text));
  EXPECT_EQ(text, original);
}

}  // namespace
}  // namespace zelvar
