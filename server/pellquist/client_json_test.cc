/*
 * Checks the three client text helpers with tables of input and expected output. The cases cover
 * JSON that is not an object, nesting beyond the parser's limit, members of each JSON kind, and
 * control bytes next to UTF-8 text.
 */
#include "server/pellquist/client_json.h"

#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(ClientJsonTest, OnlyAnObjectParses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"signal\":\"start\"}", true},
      {"{}", true},
      {"[1]", false},
      {"5", false},
      {"\"x\"", false},
      {"null", false},
      {"not json", false},
      {"", false},
      {std::string(5000, '[') + std::string(5000, ']'), false},  // too deep
      {"{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
       false},
  };
  for (const Case& c : cases) {
    // Starts with old content, so the null check below proves that a failed parse clears root.
    Json::Value root = "stale";
    EXPECT_EQ(ParseClientJson(c.text, &root), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(root.isObject(), c.ok);
    if (!c.ok) EXPECT_TRUE(root.isNull());
  }
}

TEST(ClientJsonTest, MembersReadAsText) {
  Json::Value root;
  ASSERT_TRUE(ParseClientJson(
      "{\"s\":\"start\",\"n\":3,\"f\":0.5,\"b\":true,\"z\":null,"
      "\"a\":[1],\"o\":{\"k\":1},\"e\":\"\"}",
      &root));
  struct Case {
    const char* key;
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      {"s", "start", false}, {"n", "3", false},      {"b", "true", false},
      {"z", "", false},      {"e", "", false},       {"absent", "", false},
      {"a", "", true},       {"o", "", true},
  };
  for (const Case& c : cases) {
    // Captured anew for each key, so a warning from an earlier case cannot satisfy a later one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ClientString(root, c.key), c.text) << c.key;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(std::string("key: ") + c.key) != std::string::npos,
              c.warned)
        << c.key << ": " << log;
  }
  // A root that is text or null must give the empty string without reaching the member lookup.
  EXPECT_EQ(ClientString(Json::Value("text"), "s"), "");
  EXPECT_EQ(ClientString(Json::Value(), "s"), "");
}

TEST(ClientJsonTest, ControlCharactersAreEscapedForTheLog) {
  EXPECT_EQ(EscapeForLog("a\nI1217 forged\r\tb\x01\x7f"),
            "a\\nI1217 forged\\r\\tb\\x01\\x7f");
  // The explicit length 2 keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(EscapeForLog(std::string("\0z", 2)), "\\x00z");
  EXPECT_EQ(EscapeForLog("你好 \"q\" \\"), "你好 \"q\" \\");
}

}  // namespace
}  // namespace zelvar
