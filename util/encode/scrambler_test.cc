/*
 * Checks that Encrypt and Decrypt undo each other and work on each byte separately, using a string
 * of all 256 byte values and a text with multi-byte characters.
 */
#include "util/encode/scrambler.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

std::string AllByteValues() {
  std::string s;
  for (int v = 0; v < 256; ++v) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ScramblerTest, EmptyStringMapsToEmptyString) {
  EXPECT_EQ(Encrypt(""), "");
  EXPECT_EQ(Decrypt(""), "");
}

TEST(ScramblerTest, EachDirectionIsAPermutationOfByteValues) {
  for (const std::string& mapped : {Encrypt(AllByteValues()), Decrypt(AllByteValues())}) {
    ASSERT_EQ(mapped.size(), 256u);
    // 256 distinct results from 256 distinct inputs mean that no two bytes collide, so the mapping
    // can be reversed.
    std::set<unsigned char> values(mapped.begin(), mapped.end());
    EXPECT_EQ(values.size(), 256u);
  }
}

TEST(ScramblerTest, InvertsForEveryByteValueInBothOrders) {
  const std::string all = AllByteValues();
  EXPECT_EQ(Decrypt(Encrypt(all)), all);
  EXPECT_EQ(Encrypt(Decrypt(all)), all);
}

TEST(ScramblerTest, ScramblesTextBytewiseAndRestoresIt) {
  const std::string text = "first line\nzweite Zeile \xc3\xa4\n\xe4\xbd\xa0\xe5\xa5\xbd\n";
  const std::string scrambled = Encrypt(text);
  // Stops the test on a wrong length, because the loop below indexes scrambled by positions of
  // text.
  ASSERT_EQ(scrambled.size(), text.size());
  EXPECT_NE(scrambled, text);
  // Output byte i depends only on input byte i.
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(scrambled[i], Encrypt(std::string(1, text[i]))[0]) << i;
  }
  // Index 10 is the first line feed, right after the ten characters of "first line".
  EXPECT_EQ(Encrypt("\n\n"), std::string(2, scrambled[10]));
  // Line feeds are mapped like every other byte.
  EXPECT_NE(scrambled[10], '\n');
  EXPECT_EQ(Decrypt(scrambled), text);
}

}  // namespace
}  // namespace zelvar
