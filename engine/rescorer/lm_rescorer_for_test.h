// Test-only rescorer whose model costs are programmed: it answers every
// GetLogProb with the same base cost and extra pairs, counts the calls and
// records the state cache it was given and the delegates registered with it.
#ifndef ENGINE_RESCORER_LM_RESCORER_FOR_TEST_H_
#define ENGINE_RESCORER_LM_RESCORER_FOR_TEST_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

class ProgrammedRescorer : public LMRescorer {
 public:
  // `functions` is a ContextScoringFunctionConfig in text format.
  ProgrammedRescorer(float base_cost, ExtraCosts extra,
                     const std::string& functions = "")
      : base_cost_(base_cost), extra_(std::move(extra)) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(functions,
                                                              &function_config_))
        << functions;
  }
  ~ProgrammedRescorer() override {
    if (destroyed != nullptr) *destroyed = true;
  }

  std::unique_ptr<LMRescorer> Copy() const override {
    return std::unique_ptr<LMRescorer>(new ProgrammedRescorer(*this));
  }
  int32_t GetRescorerKey() const override { return key; }
  void SetRescoringCacheDelegate(RescoringCacheDelegate* delegate) override {
    delegates.push_back(delegate);
  }
  void InitInternal(const LMRescorerConfig&, const fst::SymbolTable*) override {}
  void InitInternal(RescorerModelManager*) override {}
  void GetLogProb(const RescoringHistoryT<4>&, int32_t, StateCache* state_cache,
                  float* base_cost, ExtraCosts* extra) const override {
    Answer(state_cache, base_cost, extra);
  }
  void GetLogProb(const RescoringHistoryT<8>&, int32_t, StateCache* state_cache,
                  float* base_cost, ExtraCosts* extra) const override {
    Answer(state_cache, base_cost, extra);
  }

  int32_t key = 0;
  mutable int calls = 0;
  mutable StateCache* last_state_cache = nullptr;
  std::vector<RescoringCacheDelegate*> delegates;
  bool* destroyed = nullptr;

 private:
  ProgrammedRescorer(const ProgrammedRescorer&) = default;

  void Answer(StateCache* state_cache, float* base_cost, ExtraCosts* extra) const {
    ++calls;
    last_state_cache = state_cache;
    *base_cost = base_cost_;
    extra->insert(extra->end(), extra_.begin(), extra_.end());
  }

  float base_cost_;
  ExtraCosts extra_;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_LM_RESCORER_FOR_TEST_H_
