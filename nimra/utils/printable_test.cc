/*
 * Checks the exact texts of integer lists and labelled fields, using a small Printable that
 * returns whatever string it was given.
 */
#include "nimra/utils/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {
namespace {

class Text : public Printable {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {}
  std::string ToString() const override { return text_; }

 private:
  std::string text_;
};

TEST(PrintableTest, IntListsJoinWithCommas) {
  EXPECT_EQ(ToString({3, 3}), "3,3");
  EXPECT_EQ(ToString({-1}), "-1");
  EXPECT_EQ(ToString({}), "");
  EXPECT_EQ(ToString({0, -20, 2147483647}), "0,-20,2147483647");
}

TEST(PrintableTest, FormatFieldIsLabelColonBlankAndText) {
  Text value("n:0(ref)");
  EXPECT_EQ(FormatField("x", &value), "x: n:0(ref)");
  // A line break inside the value passes through unchanged; the lines after it get no label or
  // indent.
  Text multi("a\nb");
  EXPECT_EQ(FormatField("Order Index", &multi), "Order Index: a\nb");
}

}  // namespace
}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
