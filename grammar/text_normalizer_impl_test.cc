#include "grammar/text_normalizer_impl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelvar {
namespace {

TEST(TextNormalizerTest, ConstructionSaysItIsNotBuiltYet) {
  try {
    TextNormalizer normalizer("a.fst,b.fst");
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "TextNormalizer is not built yet (rule graphs a.fst,b.fst)"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
