/*
 * Draws a thousand identifiers from the generator, matches each against the version 4 text form,
 * and checks that they all differ.
 */
#include "server/framework/uuid.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(UuidTest, VersionFourTextInGroupsOfEightFourFourFourTwelve) {
  const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = GenUUIDStringFormat();
    ASSERT_EQ(uuid.size(), 36u);
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  // A set drops duplicates, so one repeat would leave 999.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace util
