// Test support of the CLG rescoring lattice: a rescorer whose cost depends
// on the word only (a programmed table), counting its queries.
#ifndef ENGINE_LATTICE_LATTICE_FOR_TEST_H_
#define ENGINE_LATTICE_LATTICE_FOR_TEST_H_

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {
namespace lattice_test {

class WordCostRescorer : public LMRescorer {
 public:
  // Words missing from `costs` cost `other` (-1.5: no score, as the n-gram
  // rescorer answers for a word outside its vocabulary).
  explicit WordCostRescorer(std::map<int32_t, float> costs,
                            float other = -1.5f)
      : costs_(std::move(costs)), other_(other) {}

  std::unique_ptr<LMRescorer> Copy() const override {
    return std::make_unique<WordCostRescorer>(costs_, other_);
  }
  int32_t GetRescorerKey() const override { return 0; }
  void SetRescoringCacheDelegate(RescoringCacheDelegate*) override {}
  void InitInternal(const LMRescorerConfig&, const fst::SymbolTable*) override {}
  void InitInternal(RescorerModelManager*) override {}
  void GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                  StateCache*, float* base_cost, ExtraCosts*) const override {
    queries.emplace_back(history, word);
    *base_cost = Cost(word);
  }
  void GetLogProb(const RescoringHistoryT<8>&, int32_t word, StateCache*,
                  float* base_cost, ExtraCosts*) const override {
    *base_cost = Cost(word);
  }

  // Every (history, word) the rescorer was asked, in order.
  mutable std::vector<std::pair<RescoringHistoryT<4>, int32_t>> queries;

 private:
  float Cost(int32_t word) const {
    auto it = costs_.find(word);
    return it == costs_.end() ? other_ : it->second;
  }
  std::map<int32_t, float> costs_;
  float other_;
};

}  // namespace lattice_test
}  // namespace zelvar

#endif  // ENGINE_LATTICE_LATTICE_FOR_TEST_H_
