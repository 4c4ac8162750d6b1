/*
 * Checks the parts of the rescorer base class that do not score: creation by registered name, the
 * dummy's answers, copying, default members and the forwarding done by Init. Rescorers are mostly
 * obtained through Create and handled as base pointers, so a probe class reaches their protected
 * members to set up and compare state. A recording subclass shows which InitInternal overload a
 * call to Init ends in.
 */
#include "engine/rescorer/lm_rescorer.h"

#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/registry.h"

namespace zelvar {
namespace {

// Near misses in case, a trailing space and the empty name must give null, so lookup neither folds
// case nor trims. Index 0 of the registry holds the dummy's name.
TEST(LMRescorerTest, CreateFindsTheDummyByItsExactName) {
  std::unique_ptr<LMRescorer> dummy = LMRescorer::Create("DummyLMRescorer");
  ASSERT_NE(dummy, nullptr);
  EXPECT_NE(dynamic_cast<DummyLMRescorer*>(dummy.get()), nullptr);
  for (const char* name : {"", "dummyLMRescorer", "DummyLMRescorer ", "NoSuchRescorer"}) {
    EXPECT_EQ(LMRescorer::Create(name), nullptr) << "'" << name << "'";
  }
  EXPECT_EQ(
      zudu::ClassRegistryInstance<lm_rescorer_registryRegistryTag>().ClassName(0),
      "DummyLMRescorer");
}

TEST(LMRescorerTest, DummyCostsZeroAndLeavesTheExtrasAlone) {
  DummyLMRescorer dummy;
  EXPECT_EQ(dummy.GetRescorerKey(), 0);
  EXPECT_TRUE(dummy.GetEnabledModelState().empty());
  EXPECT_EQ(dummy.config_version(), 0);

  // The base cost starts at 7 to show that the dummy overwrites it with 0, while the pairs,
  // including one with a negative cost, must come back untouched.
  const LMRescorer::ExtraCosts passed = {{0.5f, 1.25f}, {0.25f, -1.5f}};
  LMRescorer::ExtraCosts extra = passed;
  float base = 7.0f;
  dummy.GetLogProb(RescoringHistoryT<4>({3, 2}), 9, nullptr, &base, &extra);
  EXPECT_EQ(base, 0.0f);
  EXPECT_EQ(extra, passed);

  base = 7.0f;
  dummy.GetLogProb(RescoringHistoryT<8>({3, 2, 1}), 9, nullptr, &base, &extra);
  EXPECT_EQ(base, 0.0f);
  EXPECT_EQ(extra, passed);
}

// Reads the base members of any rescorer through member pointers, which a
// derived class may form.
struct MemberProbe : DummyLMRescorer {
  // Naming the member through MemberProbe satisfies the protected access check, yet the pointer
  // formed has the type of a member of the declaring base, so it applies to any LMRescorer.
  // Returning a reference lets tests write as well as read.
  static std::shared_ptr<std::map<uint16_t, uint16_t>>& Homophone(LMRescorer& r) {
    return r.*(&MemberProbe::homophone_);
  }
  static ContextScoringFunctionConfig& Functions(LMRescorer& r) {
    return r.*(&MemberProbe::function_config_);
  }
  static std::set<uint16_t>& ClassWords(LMRescorer& r) {
    return r.*(&MemberProbe::class_words_);
  }
};

// The homophone table is held by shared pointer and stays common to both objects; the function
// config, class words and config version must be independent.
TEST(LMRescorerTest, CopySharesTheHomophoneTableAndCopiesTheRest) {
  std::unique_ptr<LMRescorer> original = LMRescorer::Create("DummyLMRescorer");
  ASSERT_NE(original, nullptr);
  auto table = std::make_shared<std::map<uint16_t, uint16_t>>();
  (*table)[9] = 7;
  MemberProbe::Homophone(*original) = table;
  MemberProbe::Functions(*original).mutable_query_context()->set_alpha(0.5f);
  MemberProbe::ClassWords(*original) = {11, 12};
  original->set_config_version(3);

  std::unique_ptr<LMRescorer> copy = original->Copy();
  ASSERT_NE(dynamic_cast<DummyLMRescorer*>(copy.get()), nullptr);
  EXPECT_EQ(copy->config_version(), 3);
  // Comparing addresses rather than contents proves that the table itself is shared.
  EXPECT_EQ(MemberProbe::Homophone(*copy).get(), table.get());
  EXPECT_EQ(MemberProbe::Functions(*copy).query_context().alpha(), 0.5f);
  EXPECT_EQ(MemberProbe::ClassWords(*copy), (std::set<uint16_t>{11, 12}));

  // The copied members are the copy's own.
  MemberProbe::ClassWords(*copy).insert(13);
  MemberProbe::Functions(*copy).mutable_query_context()->set_alpha(0.25f);
  copy->set_config_version(4);
  // The changes made to the copy must not show in the original.
  EXPECT_EQ(MemberProbe::ClassWords(*original), (std::set<uint16_t>{11, 12}));
  EXPECT_EQ(MemberProbe::Functions(*original).query_context().alpha(), 0.5f);
  EXPECT_EQ(original->config_version(), 3);
}

TEST(LMRescorerTest, NewRescorerHasDefaultMembers) {
  std::unique_ptr<LMRescorer> r = LMRescorer::Create("DummyLMRescorer");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(MemberProbe::Homophone(*r), nullptr);
  // The query context is unset, while reading the app context still yields its default alpha of
  // 0.9.
  EXPECT_FALSE(MemberProbe::Functions(*r).has_query_context());
  EXPECT_EQ(MemberProbe::Functions(*r).app_context().alpha(), 0.9f);
  EXPECT_TRUE(MemberProbe::ClassWords(*r).empty());
  EXPECT_EQ(r->config_version(), 0);
}

// Counts which InitInternal form Init reached.
class InitRecorder : public DummyLMRescorer {
 public:
  // Both overrides only record their argument, so the test can tell the overloads apart.
  void InitInternal(const LMRescorerConfig& config,
                    const fst::SymbolTable* word_symbols) override {
    config_calls.push_back(config.model_type());
  }
  void InitInternal(RescorerModelManager* manager) override {
    manager_calls.push_back(manager);
  }
  std::vector<std::string> config_calls;
  std::vector<RescorerModelManager*> manager_calls;
};

TEST(LMRescorerTest, InitForwardsToTheMatchingInitInternal) {
  InitRecorder recorder;
  LMRescorerConfig config;
  config.set_model_type("X");
  recorder.Init(config, nullptr);
  EXPECT_EQ(recorder.config_calls, std::vector<std::string>{"X"});
  EXPECT_TRUE(recorder.manager_calls.empty());
  // The pointer is just stored and compared, not dereferenced, so any distinct non-null address
  // will serve.
  auto* manager = reinterpret_cast<RescorerModelManager*>(&recorder);
  recorder.Init(manager);
  EXPECT_EQ(recorder.manager_calls, std::vector<RescorerModelManager*>{manager});
  // Still one config call: initializing from a manager did not pass through the other overload.
  EXPECT_EQ(recorder.config_calls.size(), 1u);
}

}  // namespace
}  // namespace zelvar
