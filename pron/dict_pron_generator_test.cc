#include "pron/dict_pron_generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_lite.h"

namespace zelvar {
namespace {

typedef std::vector<std::string> Phones;
typedef std::vector<Phones> Prons;

std::shared_ptr<PronunciationDict> MakeDict() {
  auto dict = std::make_shared<PronunciationDict>();
  (*dict)["你"] = {"n i3", "n i2"};
  (*dict)["好"] = {"h  a3 "};
  (*dict)["吗"] = {"m a5"};
  return dict;
}

TEST(DictPronGeneratorTest, AllPronunciationsInByteOrderSplitAtSpaces) {
  DictPronGenerator generator(MakeDict(), false);
  Prons prons;
  generator.GetPron("你", &prons);
  EXPECT_EQ(prons, (Prons{{"n", "i2"}, {"n", "i3"}}));
  // Doubled, leading and trailing spaces give no empty phones.
  generator.GetPron("好", &prons);
  EXPECT_EQ(prons, (Prons{{"h", "a3"}}));
}

TEST(DictPronGeneratorTest, FirstPronunciationOfAWord) {
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  Phones phones = {"stale"};
  base.GetPron("你", &phones);
  EXPECT_EQ(phones, (Phones{"n", "i2"}));
  base.GetPron("unknown", &phones);
  EXPECT_TRUE(phones.empty());
}

TEST(DictPronGeneratorTest, OnePronunciationPerKnownWord) {
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  Prons prons = {{"stale"}};
  base.GetPron(std::vector<std::string>{"你", "unknown", "吗"}, &prons);
  EXPECT_EQ(prons, (Prons{{"n", "i2"}, {"m", "a5"}}));
}

TEST(DictPronGeneratorTest, MissClearsOutputAndLogsOnlyWhenVerbose) {
  DictPronGenerator generator(MakeDict(), false);
  const int32_t saved_v = FLAGS_v;
  for (int32_t v : {0, 1}) {
    FLAGS_v = v;
    Prons prons = {{"stale"}};
    testing::internal::CaptureStderr();
    generator.GetPronNormal("\xE5\x95\x8A" "x", &prons);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prons.empty());
    const std::string line =
        "Failed to find pronunciation for word \xE5\x95\x8A" "x with hex "
        "E5958A78 in dict!";
    EXPECT_EQ(log.find(line) != std::string::npos, v >= 1) << log;
  }
  FLAGS_v = saved_v;
}

TEST(DictPronGeneratorTest, KeepsTheDictionaryShared) {
  auto dict = MakeDict();
  {
    DictPronGenerator generator(dict, false);
    EXPECT_EQ(dict.use_count(), 2);
  }
  EXPECT_EQ(dict.use_count(), 1);
}

TEST(DictPronGeneratorDeathTest, RefusedConstructionsAndNullOutputs) {
  EXPECT_DEATH(DictPronGenerator(MakeDict(), true),
               "Not support in compact mode\\.");
  EXPECT_DEATH(
      DictPronGenerator(std::make_shared<PronunciationDict>(), false),
      "Check failed at .*dict_pron_generator");
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  EXPECT_DEATH(base.GetPron("你", static_cast<Phones*>(nullptr)),
               "'pron' must not be NULL");
  EXPECT_DEATH(base.GetPron(std::vector<std::string>{"你"},
                            static_cast<Prons*>(nullptr)),
               "'prons' must not be NULL");
}

}  // namespace
}  // namespace zelvar
